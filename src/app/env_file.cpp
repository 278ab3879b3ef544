#include "app/env_file.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "util/file.h"

namespace tessaryn {

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool valid_name(const std::string& n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

// Value after "=": quoted ('...' literal, "..." with escapes) or bare up to a " #" comment.
std::optional<std::string> parse_value(const std::string& raw) {
  std::string v = trim(raw);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    auto end = v.find('\'', 1);
    if (end == std::string::npos) return std::nullopt;
    return v.substr(1, end - 1);
  }
  if (v[0] == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
  auto hash = v.find(" #");
  if (hash != std::string::npos) v = trim(v.substr(0, hash));
  return v;
}

}  // namespace

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (;;) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

bool load_env_file(const std::filesystem::path& start) {
  auto path = find_env_file(start);
  if (!path) return false;
  // Read only as a regular file, without blocking: a FIFO there would hold the start.
  auto text = read_file(*path);
  if (!text.ok()) return false;
  std::istringstream in(*text);
  // Parse everything first: a malformed file changes nothing.
  std::vector<std::pair<std::string, std::string>> vars;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    std::string name = trim(t.substr(0, eq));
    if (!valid_name(name)) return false;
    auto value = parse_value(t.substr(eq + 1));
    if (!value) return false;
    vars.emplace_back(name, *value);
  }
  for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 0);
  return true;
}

}  // namespace tessaryn
