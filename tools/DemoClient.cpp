// vantrell-demo-client: signs in to the production endpoint of the installation with a signed
// POST "/auth", then lists the projects and the user with the API token, printing each reply.
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Installation.hpp"

namespace {

using boost::property_tree::ptree;

// Prints a "==" heading line, then the reply as indented JSON.
void print(const std::string& title, const ptree& reply) {
  std::cout << "== " << title << "\n";
  boost::property_tree::write_json(std::cout, reply, true);
}

// Returns 1 when the installation cannot be loaded or the sign-in reply has no token, and 0 after
// all three requests; request failures leave as exceptions for main to report.
int run(const std::string& email) {
  Vantrell::Installation installation;
  std::string error;
  if (!Vantrell::LoadInstallation(installation, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  // An unset variable sends an empty password rather than failing here.
  const char* const password = std::getenv("VANTRELL_DEMO_PASSWORD");
  const NetworkAccess::Credentials client(installation.client_token, installation.client_secret, "");
  const std::string base = installation.production;

  ptree fields;
  // A '\0' path separator makes "email" and "password" literal keys, so a '.' in a key would not
  // split it into nested nodes.
  fields.put(ptree::path_type("email", '\0'), email);
  fields.put(ptree::path_type("password", '\0'), password ? password : "");
  ptree signIn = NetworkAccess::POST(client, base + "/auth", fields);
  // A reply without "api_token" yields an empty string, which the check below turns into exit code
  // 1.
  const std::string token = signIn.get<std::string>("api_token", "");
  if (token.empty()) {
    std::cerr << "The sign-in reply carries no API token\n";
    return 1;
  }
  // The token is a credential: show that it came, not what it is.
  signIn.put("api_token", "(" + std::to_string(token.size()) + " characters, not shown)");
  print("POST " + base + "/auth as " + email, signIn);

  // The later requests use the client credentials plus the token from the sign-in.
  const NetworkAccess::Credentials user = client.WithAuthToken(token);
  const ptree projects = NetworkAccess::GET(user, base + "/projects", ptree());
  std::cout << "== GET " << base << "/projects\n";
  // Each child of the reply is one project; a missing id or name prints as "?" or "(Unknown)".
  for (const auto& project : projects) {
    std::cout << "  project " << project.second.get<std::string>("id", "?") << ": "
              << project.second.get<std::string>("name", "(Unknown)") << "\n";
  }
  print("GET " + base + "/auth/info", NetworkAccess::GET(user, base + "/auth/info", ptree()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string email = "demo@example.org";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "--email" as the last argument has no value, so it falls to the usage text and exit code 2,
    // as does any other argument.
    if (arg == "--email" && i + 1 < argc) {
      email = argv[++i];
    } else {
      std::cerr << "usage: vantrell-demo-client [--email ADDRESS]\n"
                   "  Uses the installation file ($VANTRELL_INSTALLATION or "
                   "/etc/vantrell/installation.json)\n"
                   "  and the password in $VANTRELL_DEMO_PASSWORD.\n";
      return 2;
    }
  }
  Log::SetLevel(Log::Info);
  NetworkAccess::Initialize();
  // Stays 1 when one of the catches below handles a failure.
  int result = 1;
  try {
    result = run(email);
  } catch (const Exception::UnauthorizedError& e) {
    std::cerr << "Refused (HTTP " << Exception::GetResultCode(e) << "): " << Exception::GetErrorMessage(e) << "\n";
  } catch (const Exception::BadRequestError& e) {
    std::cerr << "Rejected (HTTP " << Exception::GetResultCode(e) << "): " << Exception::GetErrorMessage(e) << "\n";
  } catch (const Exception::NetworkError& e) {
    std::cerr << "Server unreachable: " << Exception::GetResultText(e) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << "\n";
  }
  // Reached after success and after any of the four catches.
  NetworkAccess::Deinitialize();
  return result;
}
