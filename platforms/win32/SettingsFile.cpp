// The settings file: its JSON form (written here, rule by rule, so that the bytes stay fixed),
// its reading, and the mapping between the file and the configuration tree.
#include "platforms/win32/SettingsFile.hpp"

#include <cstring>
#include <iterator>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "backend/Log.hpp"
#include "backend/RegularFile.hpp"
#include "platforms/host/PrivateFile.hpp"
#include "backend/JsonReader.hpp"

namespace fs = boost::filesystem;
using boost::property_tree::json_parser_error;
using boost::property_tree::ptree;

namespace {

// The account members, in the order in which a store appends them; "" ends the table.
const char* const keys[] = {"api_token", "email", "endpoint", ""};
const char API_TOKEN[] = "api_token";

// Far beyond anything the program stores; a file over the size is no settings file of ours.
// The reader's nesting limit keeps merge, which is recursive as well, from running the stack out.
const size_t MAX_FILE_BYTES = 1024 * 1024;

const ptree& empty_ptree() {
  static const ptree empty;
  return empty;
}

ptree::path_type DottedPath(const std::string& path) { return ptree::path_type(path, '.'); }

bool IsArray(const ptree& node) {
  return !node.empty() && node.count(std::string()) == node.size();
}

// merge: every leaf of `source` lands in `destination` under `prefix`. An array cannot be
// copied leaf by leaf (its elements share one path, so all but the last would be lost and the
// next store would fail on a node with both a value and members); it is copied whole.
void merge(const std::string& prefix, const ptree& source, ptree& destination) {
  if (IsArray(source)) {
    destination.put_child(DottedPath(prefix), source);
    return;
  }
  for (const auto& child : source) {
    const std::string path = child.first.empty() ? prefix : prefix + "." + child.first;
    if (child.second.empty()) {
      destination.put(DottedPath(path), child.second.data());
      continue;
    }
    // A member with an empty name would find `source` itself again by that name and recurse
    // for ever; it is merged as itself instead.
    const boost::optional<const ptree&> node =
        child.first.empty() ? boost::optional<const ptree&>(child.second)
                            : source.get_child_optional(DottedPath(child.first));
    if (node)
      merge(path, *node, destination);
    else
      destination.put(DottedPath(path), child.second.data());
  }
}

// Names and values byte by byte: the JSON escapes for '"', '\\', '/', \b \f \n \r, a \u00XX
// escape for every other byte below 0x20 and for every byte from 0x80 up.
void AppendEscaped(std::string& out, const std::string& text) {
  static const char HEX[] = "0123456789ABCDEF";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '/': out += "\\/"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
}

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

bool Representable(const ptree& node, bool root) {
  if (!node.data().empty() && (root || !node.empty())) return false;
  for (const auto& child : node)
    if (!Representable(child.second, false)) return false;
  return true;
}

// A node of nesting level `level`: a leaf, an array (members that all have empty names) or an
// object; the root is always an object.
void AppendNode(std::string& out, const ptree& node, int level) {
  if (level > 0 && node.empty()) {
    AppendQuoted(out, node.data());
    return;
  }
  const bool array = level > 0 && node.count(std::string()) == node.size();
  const std::string indent(4 * (level + 1), ' ');
  out += array ? "[\n" : "{\n";
  for (auto it = node.begin(); it != node.end(); ++it) {
    out += indent;
    if (!array) {
      AppendQuoted(out, it->first);
      out += ':';
      if (it->second.empty())
        out += ' ';
      else
        out += "\n" + indent;
    }
    AppendNode(out, it->second, level + 1);
    if (std::next(it) != node.end()) out += ',';
    out += '\n';
  }
  out += std::string(4 * level, ' ');
  out += array ? ']' : '}';
}

std::string ProtectedToken(const Host::DataProtection& protection, const std::string& token) {
  return Host::DataProtection::IsProtected(token) ? token : protection.Protect(token);
}

}  // namespace

SettingsFile::SettingsFile(fs::path applicationFolder,
                           std::shared_ptr<const Host::DataProtection> protection)
    : m_folder(std::move(applicationFolder)),
      m_file(m_folder / "settings.json"),
      m_protection(std::move(protection)) {}

void SettingsFile::WriteJson(std::ostream& out, const ptree& tree, const std::string& filename) {
  if (!Representable(tree, true))
    throw json_parser_error("ptree contains data that cannot be represented in JSON format",
                            filename, 0);
  std::string text;
  AppendNode(text, tree, 0);
  text += '\n';
  out << text;
  out.flush();
  if (!out.good()) throw json_parser_error("write error", filename, 0);
}

void SettingsFile::ReadJson(std::istream& in, ptree& tree, const std::string& filename) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw json_parser_error("read error", filename, 0);
  if (text.size() > MAX_FILE_BYTES) throw json_parser_error("file too large", filename, 0);
  tree = JsonReader::Read(text, filename);
}

void SettingsFile::ReadLocal(ptree& local) const {
  try {
    RegularFile::Contents contents = RegularFile::Read(m_file, MAX_FILE_BYTES);
    if (contents.outcome == RegularFile::Contents::TooLarge)
      throw json_parser_error("file too large", m_file.string(), 0);
    if (contents.outcome != RegularFile::Contents::Read)
      throw json_parser_error("cannot open file", m_file.string(), 0);
    std::istringstream in(std::move(contents.text));
    ReadJson(in, local, m_file.string());
  } catch (const std::exception&) {
    LOG_ERROR("Corrupted settings file. Reseting to defaults.");
    local.clear();
  }
}

void SettingsFile::Write(const ptree& local) const {
  std::ostringstream text;
  WriteJson(text, local, m_file.string());
  const Host::ReplaceResult result = Host::ReplacePrivateFile(m_file, text.str());
  if (result.outcome == Host::ReplaceResult::CannotCreate)
    throw json_parser_error("cannot open file", m_file.string(), 0);
  if (result.outcome == Host::ReplaceResult::WriteFailed)
    throw json_parser_error("write error", m_file.string(), 0);
}

void SettingsFile::GetLocal(ptree& config, const ptree* stored) const {
  LOG_DEBUG("Read local config" << m_folder);
  ptree local;
  if (stored != nullptr) {
    local = *stored;
  } else {
    if (!fs::exists(m_file)) return;
    ReadLocal(local);
  }
  for (const char* const* key = keys; **key != '\0'; ++key) {
    const auto member = local.find(*key);
    if (member == local.not_found()) continue;
    std::string value = member->second.data();
    if (std::strcmp(*key, API_TOKEN) == 0 && Host::DataProtection::IsProtected(value)) {
      const std::optional<std::string> plain = m_protection->Unprotect(value);
      if (!plain) {
        LOG_ERROR("The stored API token was protected for another user or machine and is not used");
        continue;
      }
      value = *plain;
    }
    config.put(DottedPath(std::string("account.") + *key), value);
  }
  const auto client = local.find("client");
  merge("client", client == local.not_found() ? empty_ptree() : client->second, config);
}

void SettingsFile::SetLocal(const ptree& config) const { Write(Stored(config)); }

ptree SettingsFile::Stored(const ptree& config, const ptree* stored) const {
  LOG_DEBUG("Store local config" << m_folder);
  ptree local;
  if (stored != nullptr)
    local = *stored;
  else if (fs::exists(m_file))
    ReadLocal(local);
  for (const char* const* key = keys; **key != '\0'; ++key) {
    const bool token = std::strcmp(*key, API_TOKEN) == 0;
    const boost::optional<const ptree&> value =
        config.get_child_optional(DottedPath(std::string("account.") + *key));
    if (value) {
      local.put(DottedPath(*key),
                token ? ProtectedToken(*m_protection, value->data()) : value->data());
    } else if (token) {
      // A token kept from an older file in plain text is protected now.
      const auto stored = local.find(*key);
      if (stored != local.not_found() && stored->second.empty())
        stored->second.data() = ProtectedToken(*m_protection, stored->second.data());
    }
  }
  const auto client = config.get_child_optional(DottedPath("client"));
  merge("client", client ? *client : empty_ptree(), local);
  if (!Representable(local, true))
    throw json_parser_error("ptree contains data that cannot be represented in JSON format",
                            m_file.string(), 0);
  return local;
}
