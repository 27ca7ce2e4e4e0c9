/*
 * Settles which user, database name and passwords a project's database runs with, and turns them
 * into text for storage and back. resolve_credentials picks a value for each field first and
 * checks the results afterwards, so options, stored values and defaults pass the same checks. It
 * draws no random values itself: the caller hands them in, and random_password can make them.
 * format_credentials and parse_credentials are a pair, and a key added to one must be known to the
 * other.
 */
#include "server/database/credentials.hpp"

#include <random>

#include "base/text.hpp"

namespace wrenlift {
namespace {

constexpr std::size_t max_identifier = 63;  // PostgreSQL's limit on names
constexpr std::size_t max_mysql_user = 32;
constexpr std::size_t max_password = 256;

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Names end up quoted in SQL and in URLs: keeping them to these characters
// means no quoting rule of any of the three servers can be got wrong.
Status check_identifier(std::string_view what, const std::string& value, std::size_t max) {
    // The size is in bytes, which equals characters for any value that also passes the loop below.
    if (value.empty() || value.size() > max)
        return Error::message("The database " + std::string(what) + " must be 1 to " + std::to_string(max) +
                              " characters long, not " + quote_message(value));
    for (char c : value)
        if (!identifier_char(c))
            return Error::message("The database " + std::string(what) + " " + quote_message(value) +
                                  " may hold only letters, digits, \"_\", \"-\" and \".\"");
    return {};
}

// Unlike the identifier errors, these messages never quote the value, so a refused password does
// not end up in them.
Status check_password(const std::string& value) {
    if (value.empty() || value.size() > max_password)
        return Error::message("The database password must be 1 to " + std::to_string(max_password) +
                              " characters long");
    // Unsigned, because where char is signed the bytes of a non-ASCII letter are negative and
    // would pass for control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return Error::message("The database password must not hold control characters or line breaks");
    if (!is_valid_utf8(value)) return Error::message("The database password must be valid UTF-8");
    return {};
}

}  // namespace

Result<ResolvedCredentials> resolve_credentials(DatabaseType type, const std::string& project,
                                                const CredentialOptions& options,
                                                const std::optional<DatabaseCredentials>& stored,
                                                const FreshSecrets& fresh) {
    ResolvedCredentials resolved;
    DatabaseCredentials& credentials = resolved.credentials;
    // An option given as an empty string still counts as given: it does not fall back to the
    // stored value, and the length check refuses it.
    auto pick = [&](const std::optional<std::string>& given, std::string DatabaseCredentials::*field) {
        if (given) return *given;
        if (stored) return (*stored).*field;
        return project;
    };
    credentials.user = pick(options.user, &DatabaseCredentials::user);
    credentials.name = pick(options.name, &DatabaseCredentials::name);
    // With neither an option nor stored credentials, pick would return the project's name as the
    // password; this flag keeps that branch from being reached.
    resolved.password_generated = !options.password && !stored;
    credentials.password =
        resolved.password_generated ? fresh.password : pick(options.password, &DatabaseCredentials::password);

    // A stored root password is kept, since it is the one later logins as root use; a fresh one
    // serves only when none is stored. For the other types the field stays empty.
    if (type == DatabaseType::mysql) {
        credentials.root_password =
            stored && !stored->root_password.empty() ? stored->root_password : fresh.root_password;
        if (credentials.user == "root")
            return Error::message(
                "The MySQL user cannot be root: the image keeps that name for its administrator; "
                "choose another with --db-user");
    }
    const std::size_t max_user = type == DatabaseType::mysql ? max_mysql_user : max_identifier;
    if (auto checked = check_identifier("user", credentials.user, max_user); !checked)
        return std::move(checked).error();
    if (type != DatabaseType::redis) {
        if (auto checked = check_identifier("name", credentials.name, max_identifier); !checked)
            return std::move(checked).error();
    }
    if (auto checked = check_password(credentials.password); !checked) return std::move(checked).error();
    return resolved;
}

std::string random_password() {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string password;
    for (int i = 0; i < 32; ++i) password += alphabet[pick(source)];
    return password;
}

std::string format_credentials(const DatabaseCredentials& credentials) {
    std::string text = "user=" + credentials.user + "\npassword=" + credentials.password +
                       "\nname=" + credentials.name + "\n";
    // Left out when empty; parse_credentials accepts text without this line.
    if (!credentials.root_password.empty()) text += "root_password=" + credentials.root_password + "\n";
    return text;
}

Result<DatabaseCredentials> parse_credentials(std::string_view text) {
    DatabaseCredentials credentials;
    // Presence is tracked apart from the values, so "user=" counts as set, though empty.
    // root_password needs no flag, being optional.
    bool user = false, password = false, name = false;
    bool bad = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        // Only the first "=" separates: "password=a=b" gives the key "password" and the value
        // "a=b".
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            bad = true;
            // Leaves the lambda for this line only; the verdict falls after the loop.
            return;
        }
        std::string_view key = line.substr(0, equals);
        std::string value(line.substr(equals + 1));
        if (key == "user") {
            credentials.user = std::move(value);
            user = true;
        } else if (key == "password") {
            credentials.password = std::move(value);
            password = true;
        } else if (key == "name") {
            credentials.name = std::move(value);
            name = true;
        } else if (key == "root_password") {
            credentials.root_password = std::move(value);
        } else {
            // An unknown key rejects the whole text, while a repeated known key simply overwrites
            // the earlier value.
            bad = true;
        }
    });
    if (bad || !user || !password || !name)
        return Error::message("The stored database credentials are damaged");
    return credentials;
}

}  // namespace wrenlift
