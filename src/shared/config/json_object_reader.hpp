// A strict reader for the flat JSON objects of our configuration files: it
// knows the fields it is asked for, rejects a known field given twice or with
// a value of the wrong type, ignores every other key whatever its value, and
// puts the line and column where the problem was noticed into every error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

enum class JsonFieldType {
    text,  // a JSON string
    u16,   // a JSON integer from 0 to 65535
};

struct JsonField {
    std::string_view name;
    JsonFieldType type;
    // A required field must be present with a value of its type; an optional
    // one may also be missing or null.
    bool required;
};

using JsonFieldValue = std::variant<std::string, std::uint16_t>;

// The values read, taken out by field name; empty for a field that was
// missing or null.
class JsonFields {
public:
    JsonFields(std::span<const JsonField> declared, std::vector<std::optional<JsonFieldValue>> values)
        : declared_(declared), values_(std::move(values)) {}

    std::optional<std::string> text(std::string_view name) const;
    std::optional<std::uint16_t> u16(std::string_view name) const;

private:
    const std::optional<JsonFieldValue>& slot(std::string_view name) const;

    std::span<const JsonField> declared_;
    std::vector<std::optional<JsonFieldValue>> values_;
};

// Reads `text` as one JSON object holding the given fields. `record_name`
// names the record in the error for a top level that is not an object.
// Errors are Error::json with "{description} at line {line} column {column}".
Result<JsonFields> read_json_object(std::string_view text, std::string_view record_name,
                                    std::span<const JsonField> fields);

}  // namespace wrenlift
