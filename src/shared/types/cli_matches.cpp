/*
 * Stores parsed values by field name and reads them back with a type check. CliFieldReader looks
 * fields up in a CliMatches; a failed read yields an empty value and leaves an error in its
 * status, to be checked after the reads.
 */
#include "shared/types/cli_matches.hpp"

#include <utility>

namespace wrenlift {

void CliMatches::set(std::string field, CliValue value) {
    values_.insert_or_assign(std::move(field), std::move(value));
}

const CliValue* CliMatches::find(std::string_view field) const {
    auto found = values_.find(field);
    return found == values_.end() ? nullptr : &found->second;
}

void CliMatches::set_subcommand(std::string name, CliMatches matches) {
    subcommand_name_ = std::move(name);
    // Held by pointer because a class cannot contain itself.
    subcommand_ = std::make_unique<CliMatches>(std::move(matches));
}

void CliFieldReader::fail(std::string text) {
    // Only the first failure is kept; status_ tests true until then.
    if (status_) status_ = Error::message(std::move(text));
}

template <class T>
std::optional<T> CliFieldReader::read(std::string_view field) {
    // A missing field is no failure here; the callers that require one report it themselves.
    const CliValue* value = matches_.find(field);
    if (!value) return std::nullopt;
    if (const T* typed = std::get_if<T>(value)) return *typed;
    fail("The argument '" + std::string(field) + "' does not hold a value of the type it is read as");
    return std::nullopt;
}

std::optional<std::string> CliFieldReader::optional_text(std::string_view field) {
    return read<std::string>(field);
}

std::optional<std::uint16_t> CliFieldReader::optional_port(std::string_view field) {
    return read<std::uint16_t>(field);
}

std::string CliFieldReader::text(std::string_view field) {
    auto value = read<std::string>(field);
    // Looking the field up again tells a missing one from one of the wrong type, which read has
    // already reported.
    if (!value && matches_.find(field) == nullptr)
        fail("The following required argument was not provided: " + std::string(field));
    return value.value_or(std::string());
}

bool CliFieldReader::flag(std::string_view field) {
    auto value = read<bool>(field);
    if (!value && matches_.find(field) == nullptr)
        fail("The following required argument was not provided: " + std::string(field));
    return value.value_or(false);
}

Error cli_unrecognized_subcommand(const std::string& name) {
    return Error::message("The subcommand '" + name + "' wasn't recognized");
}

Result<std::pair<std::string, const CliMatches*>> cli_subcommand(const CliMatches& matches) {
    if (matches.subcommand() == nullptr)
        return Error::message("A subcommand is required but one was not provided.");
    // The pointer refers into matches, which must outlive the result.
    return std::pair<std::string, const CliMatches*>(matches.subcommand_name(), matches.subcommand());
}

}  // namespace wrenlift
