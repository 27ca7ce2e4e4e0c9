// What the command-line parser found: values by field name for one command
// and, when one was chosen, its subcommand's own record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace wrenlift {

using CliValue = std::variant<std::string, std::uint16_t, bool>;

class CliMatches {
public:
    void set(std::string field, CliValue value);
    // nullptr when the field holds nothing.
    const CliValue* find(std::string_view field) const;

    void set_subcommand(std::string name, CliMatches matches);
    // Empty when no subcommand was chosen.
    const std::string& subcommand_name() const { return subcommand_name_; }
    // nullptr when no subcommand was chosen.
    const CliMatches* subcommand() const { return subcommand_.get(); }

private:
    std::map<std::string, CliValue, std::less<>> values_;
    std::string subcommand_name_;
    std::unique_ptr<CliMatches> subcommand_;
};

// Takes typed fields out of a CliMatches one after another and keeps the
// first failure, so that a record can be filled field by field and checked
// once. A failure means the declarations and the code that reads them
// disagree; later reads then yield empty values.
class CliFieldReader {
public:
    explicit CliFieldReader(const CliMatches& matches) : matches_(matches) {}

    std::optional<std::string> optional_text(std::string_view field);
    std::optional<std::uint16_t> optional_port(std::string_view field);
    std::string text(std::string_view field);
    bool flag(std::string_view field);

    const Status& status() const { return status_; }

private:
    template <class T>
    std::optional<T> read(std::string_view field);
    void fail(std::string text);

    const CliMatches& matches_;
    Status status_;
};

// The record that read(fields) fills from the matches, or the first failure
// of the field reader.
template <class Record, class Read>
Result<Record> cli_read_record(const CliMatches& matches, Read&& read) {
    CliFieldReader fields(matches);
    Record record = read(fields);
    if (!fields.status()) return fields.status().error();
    return record;
}

// The error for a subcommand name that the declarations do not have.
Error cli_unrecognized_subcommand(const std::string& name);

// The chosen subcommand's name and record, or the error for a command line
// parsed without one.
Result<std::pair<std::string, const CliMatches*>> cli_subcommand(const CliMatches& matches);

// The chosen subcommand as a record made by make(name, its matches); a
// missing subcommand or a failure to make it becomes the error.
template <class Record, class Make>
Result<Record> cli_subcommand_record(const CliMatches& matches, Make&& make) {
    auto subcommand = cli_subcommand(matches);
    if (!subcommand) return std::move(subcommand).error();
    return make(subcommand->first, *subcommand->second);
}

}  // namespace wrenlift
