// Caddy's admin API: loading a configuration into the running caddy, and
// whether it answers at all.
#pragma once

#include <string>

#include "base/result.hpp"
#include "server/proxy/caddyfile.hpp"

namespace wrenlift {

// Replaces caddy's running configuration with the Caddyfile's text. Caddy
// keeps open connections and, when it refuses the text, its previous
// configuration; the refusal is the error, in caddy's words.
Status load_caddyfile(const ProxySettings& settings, const std::string& text);

// Fails, saying how to start caddy, when nothing answers on the admin
// address.
Status check_admin_api(const ProxySettings& settings);

}  // namespace wrenlift
