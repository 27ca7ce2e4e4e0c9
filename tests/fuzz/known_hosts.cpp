// The host names read from the scanner's output and the matcher of
// known_hosts lines. The input is both the scanner's output and a known_hosts
// file. Every name read has an entry once a plain or a hashed line for it is
// added, as ssh would write them, and never through a marker line.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz_check.hpp"
#include "local/ssh/known_hosts.hpp"

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string hashed_host(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const unsigned char salt[20] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(lower.data()), lower.size(),
         digest, &digest_size);
    return "|1|" + base64(salt, sizeof salt) + "|" + base64(digest, digest_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenlift::fuzz;
    const std::string text(as_text(data, size));
    const auto names = wrenlift::scanned_host_names(text);
    for (const auto& name : names) {
        require(!name.empty(), "a host name is never empty");
        require(name.find_first_of(" \t\n") == std::string::npos, "a host name is one word");
        require(std::count(names.begin(), names.end(), name) == 1, "each host name once");
    }
    // The file as it is, for whatever names it yields, and for the names a
    // scan of the usual server gives.
    (void)wrenlift::known_hosts_has_entry(text, names);
    (void)wrenlift::known_hosts_has_entry(text, {"192.0.2.1", "[192.0.2.1]:2222"});

    const std::string key =
        " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
    for (const auto& name : names) {
        // Names that would be read as a comment, a marker or a list of
        // names are not names a scan can report.
        if (name.front() == '#' || name.front() == '@' || name.front() == '|' ||
            name.find(',') != std::string::npos)
            continue;
        require(wrenlift::known_hosts_has_entry(text + "\n" + name + key, {name}),
                "a plain line is an entry");
        require(wrenlift::known_hosts_has_entry(text + "\n" + hashed_host(name) + key, {name}),
                "a hashed line is an entry");
        const bool before = wrenlift::known_hosts_has_entry(text, {name});
        require(wrenlift::known_hosts_has_entry(text + "\n@revoked " + name + key, {name}) == before,
                "a marker line is no entry");
    }
    return 0;
}
