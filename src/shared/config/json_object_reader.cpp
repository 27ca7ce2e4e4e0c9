#include "shared/config/json_object_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace wrenlift {
namespace {

using json = nlohmann::json;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Hands the text to the lexer and counts the bytes it takes, so that every
// event can be placed in the text. The lexer advances only its own copy of
// the iterator; the count lives outside so that the handler can see it.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* position, std::size_t* consumed)
        : position_(position), consumed_(consumed) {}

    reference operator*() const { return *position_; }
    CountingIterator& operator++() {
        ++position_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

private:
    const char* position_;
    std::size_t* consumed_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_value(char c) {
    return c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n' || c == '{' || c == '[';
}

// " at line L column C" for the point after `consumed` bytes: the column is
// the number of bytes of that line read so far.
std::string position_suffix(std::string_view text, std::size_t consumed) {
    consumed = std::min(consumed, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, consumed - line_start);
}

std::string_view expected_for(JsonFieldType type) {
    switch (type) {
    case JsonFieldType::text: return "a string";
    case JsonFieldType::u16: return "u16";
    }
    return "a value";
}

// Receives the parser's events. Only the top-level object's own keys are
// looked at; everything below them, and the values of unknown keys, pass
// through unexamined.
class ObjectHandler {
public:
    ObjectHandler(std::string_view text, const std::size_t& consumed, std::string_view record_name,
                  std::span<const JsonField> fields)
        : text_(text),
          consumed_(consumed),
          record_name_(record_name),
          fields_(fields),
          seen_(fields.size(), false),
          values_(fields.size()),
          last_end_(text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0) {}

    // The parse succeeded as far as the parser is concerned; what is left is
    // ours to judge.
    Result<JsonFields> finish() && {
        // The lexer takes a NUL byte for the end of the input, so whatever
        // follows one has not been looked at.
        std::size_t next = skip_space(last_end_);
        if (next < text_.size()) return syntax("trailing characters", next + 1);
        return JsonFields(fields_, std::move(values_));
    }

    Error take_error() && { return std::move(error_).value_or(Error::json("invalid JSON")); }

    bool null() {
        if (at_top_level()) return fail_type("null", record_expected(), consumed_);
        if (auto index = target_field()) {
            if (fields_[*index].required) return fail_type("null", expected_of(*index), consumed_);
        }
        return value_done(consumed_);
    }

    bool boolean(bool value) {
        std::string shown = fmt::format("boolean `{}`", value);
        if (at_top_level()) return fail_type(shown, record_expected(), consumed_);
        if (auto index = target_field()) return fail_type(shown, expected_of(*index), consumed_);
        return value_done(consumed_);
    }

    bool number_unsigned(json::number_unsigned_t value) { return integer(value); }

    // "-0" is an integer the lexer hands over as signed.
    bool number_integer(json::number_integer_t value) { return integer(value); }

    bool number_float(json::number_float_t, const std::string& raw) {
        std::size_t end = number_end();
        // The lexer turns integers too large for 64 bits into floating point;
        // they are still integers, merely out of range.
        bool integral = raw.find_first_of(".eE") == std::string::npos;
        std::string shown = fmt::format("{} `{}`", integral ? "integer" : "floating point", raw);
        if (at_top_level()) return fail_type(shown, record_expected(), end);
        if (auto index = target_field()) {
            if (fields_[*index].type == JsonFieldType::u16 && integral) return fail_value(shown, "u16", end);
            return fail_type(shown, expected_of(*index), end);
        }
        return value_done(end);
    }

    bool string(std::string& value) {
        if (at_top_level()) return fail_type("string " + quote_message(value), record_expected(), consumed_);
        if (auto index = target_field()) {
            if (fields_[*index].type != JsonFieldType::text)
                return fail_type("string " + quote_message(value), expected_of(*index), consumed_);
            values_[*index].emplace(std::in_place_type<std::string>, std::move(value));
        }
        return value_done(consumed_);
    }

    bool binary(json::binary_t&) { return fail_at("unexpected binary value", consumed_); }

    bool start_object(std::size_t) {
        if (!at_top_level()) {
            if (auto index = target_field()) return fail_type("map", expected_of(*index), consumed_);
        }
        return open(true);
    }

    bool end_object() {
        stack_.pop_back();
        if (stack_.empty()) {
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i].required && !seen_[i])
                    return fail_at(fmt::format("missing field `{}`", fields_[i].name), consumed_);
            }
        }
        return value_done(consumed_);
    }

    bool start_array(std::size_t) {
        if (at_top_level()) return fail_type("sequence", record_expected(), consumed_);
        if (auto index = target_field()) return fail_type("sequence", expected_of(*index), consumed_);
        return open(false);
    }

    bool end_array() {
        stack_.pop_back();
        return value_done(consumed_);
    }

    bool key(std::string& name) {
        current_field_.reset();
        if (stack_.size() == 1) {
            auto found = std::find_if(fields_.begin(), fields_.end(),
                                      [&](const JsonField& field) { return field.name == name; });
            if (found != fields_.end()) {
                std::size_t index = static_cast<std::size_t>(found - fields_.begin());
                if (seen_[index]) return fail_at(fmt::format("duplicate field `{}`", found->name), consumed_);
                seen_[index] = true;
                current_field_ = index;
            }
        }
        last_ = Last::key;
        last_end_ = consumed_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) {
        error_ = describe_syntax_error();
        return false;
    }

private:
    template <class Integer>
    bool integer(Integer value) {
        std::size_t end = number_end();
        std::string shown = fmt::format("integer `{}`", value);
        if (at_top_level()) return fail_type(shown, record_expected(), end);
        if (auto index = target_field()) {
            if (fields_[*index].type != JsonFieldType::u16) return fail_type(shown, expected_of(*index), end);
            if (std::cmp_less(value, 0) || std::cmp_greater(value, std::numeric_limits<std::uint16_t>::max()))
                return fail_value(shown, "u16", end);
            values_[*index].emplace(std::in_place_type<std::uint16_t>, static_cast<std::uint16_t>(value));
        }
        return value_done(end);
    }

    enum class Last { nothing, open, key, value };

    bool at_top_level() const { return stack_.empty() && last_ == Last::nothing; }

    // The field that the value now arriving belongs to, when it is one of
    // ours: a direct member of the top-level object under a known key.
    std::optional<std::size_t> target_field() const {
        if (stack_.size() == 1 && last_ == Last::key) return current_field_;
        return std::nullopt;
    }

    std::string_view expected_of(std::size_t index) const { return expected_for(fields_[index].type); }

    std::string record_expected() const { return fmt::format("struct {}", record_name_); }

    bool open(bool is_object) {
        stack_.push_back(is_object);
        last_ = Last::open;
        last_end_ = consumed_;
        return true;
    }

    bool value_done(std::size_t end) {
        last_ = Last::value;
        last_end_ = end;
        return true;
    }

    bool fail_at(std::string description, std::size_t point) {
        error_ = Error::json(description + position_suffix(text_, point));
        return false;
    }

    bool fail_type(std::string_view shown, std::string_view expected, std::size_t point) {
        return fail_at(fmt::format("invalid type: {}, expected {}", shown, expected), point);
    }

    bool fail_value(std::string_view shown, std::string_view expected, std::size_t point) {
        return fail_at(fmt::format("invalid value: {}, expected {}", shown, expected), point);
    }

    std::size_t skip_space(std::size_t from) const {
        while (from < text_.size() && is_json_space(text_[from])) ++from;
        return from;
    }

    // The lexer reads one byte past a number before it knows the number has
    // ended, so the count overshoots; the number is found again in the text
    // instead. It starts after the separator that follows the last token.
    std::size_t number_end() const {
        std::size_t i = skip_space(last_end_);
        if (i < text_.size() && (text_[i] == ':' || text_[i] == ',')) i = skip_space(i + 1);
        auto digits = [&] {
            while (i < text_.size() && is_digit(text_[i])) ++i;
        };
        if (i < text_.size() && text_[i] == '-') ++i;
        if (i < text_.size() && text_[i] == '0')
            ++i;
        else
            digits();
        if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
            ++i;
            digits();
        }
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            ++i;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
            digits();
        }
        return i;
    }

    // The parser says only that it stopped; what it was waiting for follows
    // from what was accepted last and from the bytes after it.
    Error describe_syntax_error() const {
        std::size_t next = skip_space(last_end_);
        bool at_end = next >= text_.size();
        if (stack_.empty()) {
            if (last_ == Last::nothing) return describe_bad_value(next);
            return syntax("trailing characters", next + 1);
        }
        bool in_object = stack_.back();
        std::string_view eof = in_object ? "EOF while parsing an object" : "EOF while parsing a list";
        if (at_end) return syntax(eof, text_.size());
        char c = text_[next];
        switch (last_) {
        case Last::nothing:
        case Last::open:
            if (!in_object) return describe_bad_value(next);
            if (c == '"') return describe_bad_string(next);
            return syntax("key must be a string", next + 1);
        case Last::key:
            if (c != ':') return syntax("expected `:`", next + 1);
            return describe_bad_value(skip_space(next + 1));
        case Last::value: break;
        }
        if (c != ',') return syntax(in_object ? "expected `,` or `}`" : "expected `,` or `]`", next + 1);
        std::size_t after = skip_space(next + 1);
        if (after >= text_.size()) return syntax(eof, text_.size());
        char d = text_[after];
        if (d == (in_object ? '}' : ']')) return syntax("trailing comma", after + 1);
        if (!in_object) return describe_bad_value(after);
        if (d == '"') return describe_bad_string(after);
        return syntax("key must be a string", after + 1);
    }

    // A value was expected at `start`.
    Error describe_bad_value(std::size_t start) const {
        if (start >= text_.size()) return syntax("EOF while parsing a value", text_.size());
        char c = text_[start];
        if (!starts_value(c)) return syntax("expected value", start + 1);
        if (c == '"') return describe_bad_string(start);
        if (c == '-' || is_digit(c)) return syntax("invalid number", consumed_);
        return syntax("invalid literal", consumed_);
    }

    // The string starting at `start` was broken somewhere before the point
    // the lexer reached.
    Error describe_bad_string(std::size_t start) const {
        std::size_t stop = std::min(consumed_, text_.size());
        if (stop > start + 1 && static_cast<unsigned char>(text_[stop - 1]) < 0x20)
            return syntax("control character (\\u0000-\\u001F) found while parsing a string", stop);
        if (!is_valid_utf8(text_.substr(start, stop - start))) return syntax("invalid UTF-8 in string", stop);
        if (consumed_ >= text_.size()) return syntax("EOF while parsing a string", text_.size());
        return syntax("invalid escape", stop);
    }

    Error syntax(std::string_view description, std::size_t point) const {
        return Error::json(std::string(description) + position_suffix(text_, point));
    }

    std::string_view text_;
    const std::size_t& consumed_;
    std::string_view record_name_;
    std::span<const JsonField> fields_;
    std::vector<bool> seen_;
    std::vector<std::optional<JsonFieldValue>> values_;

    std::vector<bool> stack_;  // true for an object, false for an array
    Last last_ = Last::nothing;
    std::size_t last_end_;  // where the last accepted token ends
    std::optional<std::size_t> current_field_;
    std::optional<Error> error_;
};

}  // namespace

const std::optional<JsonFieldValue>& JsonFields::slot(std::string_view name) const {
    static const std::optional<JsonFieldValue> none;
    for (std::size_t i = 0; i < declared_.size(); ++i)
        if (declared_[i].name == name) return values_[i];
    return none;
}

std::optional<std::string> JsonFields::text(std::string_view name) const {
    const auto& value = slot(name);
    if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
    return std::get<std::string>(*value);
}

std::optional<std::uint16_t> JsonFields::u16(std::string_view name) const {
    const auto& value = slot(name);
    if (!value || !std::holds_alternative<std::uint16_t>(*value)) return std::nullopt;
    return std::get<std::uint16_t>(*value);
}

Result<JsonFields> read_json_object(std::string_view text, std::string_view record_name,
                                    std::span<const JsonField> fields) {
    try {
        std::size_t consumed = 0;
        ObjectHandler handler(text, consumed, record_name, fields);
        CountingIterator first(text.data(), &consumed);
        CountingIterator last(text.data() + text.size(), nullptr);
        if (!json::sax_parse(first, last, &handler)) return std::move(handler).take_error();
        return std::move(handler).finish();
    } catch (const std::exception& e) {
        // Only allocation can fail in here; keep it a value like any other error.
        return Error::json(fmt::format("could not read the JSON text: {}", e.what()));
    }
}

}  // namespace wrenlift
