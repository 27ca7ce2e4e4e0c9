/*
 * Turns a list of words into values by field name, or into a text to print with an exit status, by
 * walking a command declaration. Each command level makes one pass from left to right, and a
 * subcommand word hands the rest of the words to a recursive pass whose matches are nested in the
 * outer ones. Missing options and defaults are handled only after that pass, so a problem inside a
 * subcommand is reported before a missing option outside it. The path of commands travels along so
 * that help and errors can name the whole way, and a CliExit at any depth is handed up unchanged.
 */
#include "shared/types/cli_parser.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "shared/types/cli_similar.hpp"
#include "shared/types/cli_text.hpp"

namespace wrenlift {
namespace {

using Outcome = std::variant<CliMatches, CliExit>;
using Args = std::span<const std::string>;

// The result points into the command's own option list, so it is valid only while the declaration
// lives and stays unchanged.
const CliOption* find_option(const CliCommand& command, std::string_view long_name) {
    for (const CliOption& option : command.options)
        if (option.long_name == long_name) return &option;
    return nullptr;
}

const CliCommand* find_subcommand(const CliCommand& command, std::string_view name) {
    for (const CliCommand& sub : command.subcommands)
        if (sub.name == name) return &sub;
    return nullptr;
}

// Whether the word after an option may be its value. Anything that looks
// like an option is not, so that a forgotten value is reported rather than
// the next option swallowed; a lone "-" and negative numbers are values.
bool can_be_value(const std::string& word) {
    // The size test comes first because a shorter word has no second character to look at. "-5"
    // passes below, while "-x" and "--" do not.
    if (word.size() < 2 || word[0] != '-') return true;
    return word[1] >= '0' && word[1] <= '9';
}

// The reason a text is no port, or nothing. Leading zeros are fine; signs,
// spaces and other bases are not.
std::optional<std::string> port_problem(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return "not a decimal number";
    unsigned long number = 0;
    for (char digit : text) {
        number = number * 10 + static_cast<unsigned long>(digit - '0');
        // Checked after each digit, so number never grows past 655359 and cannot overflow however
        // long the text is. "65536" is refused at its fifth digit, "00080" ends as 80.
        if (number > 65535) return "number not in 0..65535";
    }
    // Written only on success; on a problem the caller's port keeps its old value.
    port = static_cast<std::uint16_t>(number);
    return std::nullopt;
}

std::vector<std::string> long_names(const CliCommand& command) {
    std::vector<std::string> names;
    for (const CliOption& option : command.options) names.push_back(option.long_name);
    // The generated names are candidates too, so "--hepl" can lead to "help". The version is
    // offered only where the parser would accept it.
    names.push_back("help");
    if (!command.version.empty()) names.push_back("version");
    return names;
}

std::vector<std::string> subcommand_names(const CliCommand& command) {
    std::vector<std::string> names;
    for (const CliCommand& sub : command.subcommands) names.push_back(sub.name);
    names.push_back("help");
    return names;
}

CliExit unknown_subcommand(const CliPath& path, const std::string& name) {
    auto similar = most_similar(name, subcommand_names(*path.back()));
    return cli_usage_error(
        path, "unrecognized subcommand '" + name + "'",
        similar ? std::optional("a similar subcommand exists: '" + *similar + "'") : std::nullopt);
}

// `help` followed by subcommand names: the help of the command they lead to.
CliExit help_subcommand(CliPath path, Args names) {
    // path is this function's own copy and grows with each name found, so an unknown name is
    // reported against the command reached so far. Without names the loop does nothing and the
    // current command's help is shown.
    for (const std::string& name : names) {
        if (name == "help") continue;
        const CliCommand* sub = find_subcommand(*path.back(), name);
        if (!sub) return unknown_subcommand(path, name);
        path.push_back(sub);
    }
    return CliExit{cli_help(path), false, 0};
}

// The long option at args[i], "--name" or "--name=value". On success its
// value is in matches and i points at the last word it used.
std::optional<CliExit> long_option(const CliPath& path, Args args, std::size_t& i, CliMatches& matches) {
    const CliCommand& command = *path.back();
    const std::string& word = args[i];
    // Only the first equals sign splits the word, so "--db=a=b" gives the name "db" and the value
    // "a=b". The word starts with two dashes, so equals is at least 2 and the subtraction below
    // cannot wrap around.
    std::size_t equals = word.find('=');
    std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = word.substr(equals + 1);

    const CliOption* option = find_option(command, name);
    // A declared option takes precedence over a generated one of the same name.
    bool generated = !option && (name == "help" || (name == "version" && !command.version.empty()));
    if (!option && !generated) {
        auto similar = most_similar(name, long_names(command));
        return cli_usage_error(
            path, "unexpected argument '--" + name + "' found",
            similar ? std::optional("a similar argument exists: '--" + *similar + "'") : std::nullopt);
    }
    // generated is tested first because option is null in that case. attached holds a value even
    // when nothing follows the equals sign, so "--detach=" is refused as well.
    if ((generated || option->kind == CliValueKind::flag) && attached)
        return cli_usage_error(path, "unexpected value '" + *attached + "' for '--" + name + "' found");
    // Ends the parse on the spot, before later words or missing required options are looked at.
    // Help is for the current command, the version for the program at the front of the path.
    if (generated) return CliExit{name == "help" ? cli_help(path) : cli_version(*path.front()), false, 0};

    std::string shown = cli_option_display(*option);
    // This finds repeats only because defaults are filled in later, by complete; if they were set
    // beforehand, the first use of such an option would look like a second one.
    if (matches.find(option->field))
        return cli_usage_error(path, "the argument '" + shown + "' cannot be used multiple times");
    if (option->kind == CliValueKind::flag) {
        matches.set(option->field, true);
        return std::nullopt;
    }

    std::string value;
    // "--port=" stops here, but an empty word after "--port" counts as a supplied value and goes
    // on to the checks below.
    if (attached && attached->empty())
        return cli_usage_error(path, "equal sign is needed when assigning values to '" + shown + "'");
    // An attached value skips can_be_value, so "--db-name=-x" is the way to pass a text that
    // starts with a dash.
    if (attached) {
        value = *attached;
    } else if (i + 1 < args.size() && can_be_value(args[i + 1])) {
        // Moves the caller's index onto the value, so that the loop in parse_command continues
        // with the word after it.
        value = args[++i];
    } else {
        return cli_usage_error(path, "a value is required for '" + shown + "' but none was supplied");
    }

    if (option->kind == CliValueKind::text) {
        matches.set(option->field, value);
        return std::nullopt;
    }
    std::uint16_t port = 0;
    if (auto problem = port_problem(value, port))
        return cli_usage_error(path, "invalid value '" + value + "' for '" + shown + "': " + *problem);
    matches.set(option->field, port);
    return std::nullopt;
}

// What no argument supplied: required options (an error), defaults and flags.
std::optional<CliExit> complete(const CliPath& path, CliMatches& matches) {
    // Gathered over all options, so that one error lists every missing one in declaration order.
    std::string missing;
    for (const CliOption& option : path.back()->options) {
        if (matches.find(option.field)) continue;
        if (option.required) {
            missing += "\n  " + cli_option_display(option);
        } else if (option.kind == CliValueKind::flag) {
            // Stored as false rather than left absent, so a reader finds a value for the flag
            // either way.
            matches.set(option.field, false);
        } else if (option.default_value) {
            // A port default goes through the same conversion as a typed value and is stored as a
            // number. An optional option with no default stays absent from the matches.
            std::uint16_t port = 0;
            if (option.kind == CliValueKind::text)
                matches.set(option.field, *option.default_value);
            else if (!port_problem(*option.default_value, port))
                matches.set(option.field, port);
        }
    }
    if (!missing.empty())
        return cli_usage_error(path, "the following required arguments were not provided:" + missing);
    return std::nullopt;
}

// Parses the words that belong to the last command of path (and, through a
// subcommand, those after it), left to right; the first problem met wins.
Outcome parse_command(const CliPath& path, Args args) {
    const CliCommand& command = *path.back();
    CliMatches matches;
    bool only_positional = false;
    bool has_subcommand = false;
    // A subcommand consumes all remaining words in its own pass, so the loop ends once one has
    // been parsed.
    for (std::size_t i = 0; i < args.size() && !has_subcommand; ++i) {
        const std::string& word = args[i];
        // The order of these tests matters: "--" also starts with "--" and would otherwise be
        // taken for an option with an empty name. After it, even a subcommand name falls through
        // to the last branch and is refused.
        if (!only_positional && word == "--") {
            only_positional = true;
        } else if (!only_positional && word.starts_with("--")) {
            // May advance i by one when the option takes the following word as its value.
            if (auto exit = long_option(path, args, i, matches)) return std::move(*exit);
        } else if (!only_positional && word.size() > 1 && word[0] == '-') {
            // No declared option has a short form; only the generated ones do.
            if (word == "-h") return CliExit{cli_help(path), false, 0};
            if (word == "-V" && !command.version.empty())
                return CliExit{cli_version(*path.front()), false, 0};
            return cli_usage_error(path, "unexpected argument '" + word + "' found");
        } else if (!only_positional && !command.subcommands.empty()) {
            // Tested before the lookup, so a declared subcommand called "help" would not be
            // reached. With help as the last word the rest is an empty span.
            if (word == "help") return help_subcommand(path, args.subspan(i + 1));
            const CliCommand* sub = find_subcommand(command, word);
            if (!sub) return unknown_subcommand(path, word);
            // Extended as a copy, because complete and the checks after the loop still need the
            // path that ends at this command.
            CliPath sub_path = path;
            sub_path.push_back(sub);
            Outcome outcome = parse_command(sub_path, args.subspan(i + 1));
            if (auto* exit = std::get_if<CliExit>(&outcome)) return std::move(*exit);
            // The inner values stay in their own matches, so the same field name can be used
            // before and after the subcommand without clashing.
            matches.set_subcommand(sub->name, std::get<CliMatches>(std::move(outcome)));
            has_subcommand = true;
        } else {
            // Nothing here takes positional arguments.
            return cli_usage_error(path, "unexpected argument '" + word + "' found");
        }
    }
    if (auto exit = complete(path, matches)) return std::move(*exit);
    if (command.subcommand_required && !has_subcommand) {
        std::string names;
        // The list includes the generated entry, for example "push, rm, help".
        for (const std::string& name : subcommand_names(command)) names += (names.empty() ? "" : ", ") + name;
        return cli_usage_error(path, "'" + command.name +
                                         "' requires a subcommand but one was not provided\n"
                                         "  [subcommands: " +
                                         names + "]");
    }
    return matches;
}

}  // namespace

std::variant<CliMatches, CliExit> parse_command_line(const CliCommand& program,
                                                     const std::vector<std::string>& args) {
    CliPath path{&program};
    // Started bare, a program that needs a subcommand shows how it is used.
    if (args.size() <= 1 && program.subcommand_required) return CliExit{cli_help(path), true, 2};
    // A view of the caller's list, nothing is copied. The offset below stays 0 for an empty list,
    // since skipping a first word that is not there would be undefined.
    Args words(args);
    return parse_command(path, words.subspan(words.empty() ? 0 : 1));
}

}  // namespace wrenlift
