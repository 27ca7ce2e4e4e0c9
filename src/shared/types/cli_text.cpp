/*
 * Renders a command declaration as help, usage, version and error text. The usage line is built
 * from the command path in one place and embedded in both the help screen and usage errors, so the
 * two agree. Help and version come back as plain strings for the caller to wrap, while a usage
 * error is a complete CliExit for standard error with status 2.
 */
#include "shared/types/cli_text.hpp"

#include <algorithm>
#include <utility>

namespace wrenlift {
namespace {

struct HelpEntry {
    std::string entry;
    std::string help;
};

// Entries two spaces in, help texts in one column two spaces after the
// section's longest entry; an entry without help gets no trailing spaces.
std::string section(const std::string& heading, const std::vector<HelpEntry>& entries) {
    std::size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.entry.size());
    std::string out = heading + ":\n";
    for (const auto& e : entries) {
        out += "  " + e.entry;
        // width is the largest entry size, so the subtraction cannot go below zero. With a width
        // of 11, an entry of 4 characters gets 9 spaces.
        if (!e.help.empty()) out += std::string(width - e.entry.size() + 2, ' ') + e.help;
        out += "\n";
    }
    return out;
}

std::string option_help(const CliOption& option) {
    // A default is shown after the help text, or alone when there is none, as in "[default: .]".
    if (!option.default_value) return option.help;
    std::string shown = "[default: " + *option.default_value + "]";
    return option.help.empty() ? shown : option.help + " " + shown;
}

}  // namespace

std::string cli_option_display(const CliOption& option) {
    std::string shown = "--" + option.long_name;
    if (option.kind != CliValueKind::flag) shown += " <" + option.value_name + ">";
    return shown;
}

std::string cli_usage(const CliPath& path) {
    std::string usage;
    for (const CliCommand* command : path) usage += (usage.empty() ? "" : " ") + command->name;
    const CliCommand& command = *path.back();
    // Only declared options count, not the generated help and version. A command without options
    // therefore gets a bare line such as "wrenlift update".
    bool has_optional = std::any_of(command.options.begin(), command.options.end(),
                                    [](const CliOption& o) { return !o.required; });
    if (has_optional) usage += " [OPTIONS]";
    // Required options are spelled out, since [OPTIONS] stands for the optional ones alone.
    for (const CliOption& option : command.options)
        if (option.required) usage += " " + cli_option_display(option);
    if (!command.subcommands.empty()) usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

std::string cli_help(const CliPath& path) {
    const CliCommand& command = *path.back();
    std::string out;
    if (!command.about.empty()) out += command.about + "\n\n";
    out += "Usage: " + cli_usage(path) + "\n";

    if (!command.subcommands.empty()) {
        std::vector<HelpEntry> commands;
        for (const CliCommand& sub : command.subcommands) commands.push_back({sub.name, sub.about});
        commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
        out += "\n" + section("Commands", commands);
    }

    // Long-only options are indented past the "-h, " of the generated
    // entries so that all long names line up.
    std::vector<HelpEntry> options;
    for (const CliOption& option : command.options)
        options.push_back({"    " + cli_option_display(option), option_help(option)});
    options.push_back({"-h, --help", "Print help"});
    // The same condition as in the parser, so the screen lists the version option only where it is
    // accepted.
    if (!command.version.empty()) options.push_back({"-V, --version", "Print version"});
    out += "\n" + section("Options", options);
    return out;
}

std::string cli_version(const CliCommand& program) { return program.name + " " + program.version + "\n"; }

CliExit cli_usage_error(const CliPath& path, const std::string& text, const std::optional<std::string>& tip) {
    std::string out = "error: " + text + "\n";
    if (tip) out += "\n  tip: " + *tip + "\n";
    // The usage shown is that of the last command in path, so a mistake after "push" shows how
    // push is used.
    out += "\nUsage: " + cli_usage(path) + "\n\nFor more information, try '--help'.\n";
    return CliExit{std::move(out), true, 2};
}

}  // namespace wrenlift
