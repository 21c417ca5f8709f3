// valskarn-admin: the operators' tool. See docs/operators.md.

#include <cstdlib>
#include <iostream>

#include "tools/admin/Commands.hpp"

// Hands the arguments, the standard streams and an environment lookup to RunAdmin and returns its
// exit code. The lookup keeps an unset variable (nullopt) apart from one set to empty text.
int main(int argc, char** argv) {
    return valskarn::admin::RunAdmin(argc, argv, std::cout, std::cerr,
                                     [](const std::string& name) -> std::optional<std::string> {
                                         const char* value = std::getenv(name.c_str());
                                         return value ? std::optional<std::string>(value)
                                                      : std::nullopt;
                                     });
}
