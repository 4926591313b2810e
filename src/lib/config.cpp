#include "lib/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace qznn::lib::config {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Store {
    std::shared_mutex mu;
    std::map<std::string, std::string> file;       // lower-cased dotted key -> scalar text
    std::map<std::string, std::string> overrides;  // lower-cased dotted key -> value
};

Store& store() {
    // Never destroyed: threads still serving requests read settings while the process exits.
    static Store* s = new Store;
    return *s;
}

// Aliases make a graph of the file, not a tree. No setting nests deeper or has more entries than
// these; an alias inside the mapping it names (&x ... *x) would otherwise be followed for ever, and
// aliases repeating a mapping at every level would multiply the entries without end.
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxNodes = 10000;

struct Flattening {
    std::map<std::string, std::string>& out;
    std::size_t nodes = 0;
};

Error flatten(const YAML::Node& node, const std::string& prefix, Flattening& f, int depth = 0) {
    auto& out = f.out;
    if (++f.nodes > kMaxNodes)
        return Error::Invalid("While parsing config: more than " + std::to_string(kMaxNodes) +
                              " entries (aliases repeating a mapping?)");
    if (node.IsMap()) {
        if (depth >= kMaxDepth)
            return Error::Invalid("While parsing config: key " + prefix + " nests deeper than " +
                                  std::to_string(kMaxDepth) +
                                  " levels (an alias inside the mapping it names?)");
        for (const auto& kv : node) {
            std::string key = lower(kv.first.as<std::string>());
            if (Error err = flatten(kv.second, prefix.empty() ? key : prefix + "." + key, f, depth + 1))
                return err;
        }
    } else if (node.IsScalar()) {
        out[prefix] = node.as<std::string>();
    } else if (node.IsSequence()) {
        std::string joined;
        for (const auto& item : node) {
            if (!joined.empty()) joined += ",";
            if (item.IsScalar()) joined += item.as<std::string>();
        }
        out[prefix] = joined;
    } else if (node.IsNull() && !prefix.empty()) {
        out[prefix] = "";
    }
    return {};
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// A whole decimal integer, optionally signed, optionally with a fraction of zeros ("5.0");
// anything else (trailing text, "5.5", overflow) is not a number and reads as 0.
bool parseInt(std::string_view v, int64_t& out) {
    if (auto dot = v.find('.'); dot != std::string_view::npos) {
        if (v.find_first_not_of('0', dot + 1) != std::string_view::npos) return false;
        v = v.substr(0, dot);
    }
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && end == v.data() + v.size();
}

std::string envName(std::string_view key) {
    std::string name = "WEB_";
    for (char c : key)
        name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Looks a key up through the three sources; nullopt when none sets it.
std::optional<std::string> lookup(std::string_view key) {
    std::string k = lower(key);
    auto& s = store();
    std::shared_lock lock(s.mu);
    if (auto it = s.overrides.find(k); it != s.overrides.end()) return it->second;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the process never changes its environment.
    if (const char* env = std::getenv(envName(k).c_str()); env != nullptr && *env != '\0')
        return std::string(env);
    if (auto it = s.file.find(k); it != s.file.end()) return it->second;
    return std::nullopt;
}

Error parseInto(const YAML::Node& root) {
    // A file that is a bare text or a list names no keys: treat it as the mistake it is.
    if (!root.IsMap() && !root.IsNull())
        return Error::Invalid("While parsing config: the top level is not a map of keys");
    std::map<std::string, std::string> flat;
    Flattening f{flat};
    if (Error err = flatten(root, "", f)) return err;
    auto& s = store();
    std::unique_lock lock(s.mu);
    s.file = std::move(flat);
    return {};
}

}  // namespace

Error LoadText(std::string_view yaml) {
    try {
        return parseInto(YAML::Load(std::string(yaml)));
    } catch (const YAML::Exception& e) {
        return Error::Invalid(e.what());
    }
}

Error Load(const std::vector<std::string>& dirs, std::string_view base) {
    namespace fs = std::filesystem;
    static const char* const kExtensions[] = {".json", ".toml", ".yaml",   ".yml",    ".properties", ".props",
                                              ".prop", ".hcl",  ".tfvars", ".dotenv", ".env",        ".ini"};
    for (const auto& dir : dirs) {
        std::vector<fs::path> candidates;
        for (const char* ext : kExtensions) candidates.push_back(fs::path(dir) / (std::string(base) + ext));
        candidates.push_back(fs::path(dir) / std::string(base));
        for (const auto& path : candidates) {
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) continue;
            try {
                return parseInto(YAML::LoadFile(path.string()));
            } catch (const YAML::Exception& e) {
                return Error::Invalid("While parsing config: " + std::string(e.what()));
            }
        }
    }
    std::string where;
    for (const auto& dir : dirs) where += (where.empty() ? "" : " ") + std::string("\"") + dir + "\"";
    return Error::NotFound("Config File \"" + std::string(base) + "\" Not Found in [" + where + "]");
}

void SetOverride(std::string_view key, std::string value) {
    auto& s = store();
    std::unique_lock lock(s.mu);
    s.overrides[lower(key)] = std::move(value);
}

void ClearOverrides() {
    auto& s = store();
    std::unique_lock lock(s.mu);
    s.overrides.clear();
}

bool IsSet(std::string_view key) {
    return lookup(key).has_value();
}

std::string GetString(std::string_view key) {
    return lookup(key).value_or("");
}

bool GetBool(std::string_view key) {
    std::string v = lower(trim(GetString(key)));
    if (v == "1" || v == "t" || v == "true" || v == "yes" || v == "on" || v == "y") return true;
    // Any other whole number but 0 counts as true, as it would for an integer key.
    int64_t n = 0;
    return parseInt(v, n) && n != 0;
}

int64_t GetInt(std::string_view key) {
    std::string v = lower(trim(GetString(key)));
    if (v == "true") return 1;
    int64_t n = 0;
    return parseInt(v, n) ? n : 0;
}

int32_t GetInt32(std::string_view key) {
    return static_cast<int32_t>(GetInt(key));
}

const std::vector<std::string>& SecretKeys() {
    static const std::vector<std::string> kSecrets = {
        "db.password",         "rdb.password",     "ws.aes_key", "ws.debug_auth", "cookie.key",
        "hashgen.seed_prefix", "hashgen.deal_key", "bs.secret",  "nt.secret",     "admin.secret"};
    return kSecrets;
}

bool IsSecretKey(std::string_view key) {
    const auto& keys = SecretKeys();
    return std::find(keys.begin(), keys.end(), lower(key)) != keys.end();
}

std::vector<std::pair<std::string, std::string>> Dump() {
    std::map<std::string, std::string> keys;
    {
        auto& s = store();
        std::shared_lock lock(s.mu);
        for (const auto& [k, v] : s.file) keys[k];
        for (const auto& [k, v] : s.overrides) keys[k];
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, unused] : keys) {
        std::string v = GetString(k);
        out.emplace_back(k, IsSecretKey(k) && !v.empty() ? std::string("******") : v);
    }
    return out;
}

}  // namespace qznn::lib::config
