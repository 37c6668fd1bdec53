// `zephlane-devserver admin --data DIR COMMAND ...`: changes the service's database for
// tests and demos.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace zl::dev {

// Runs one admin command (arguments after "admin"); returns the exit code. Results go to
// `out`, a failure is one line on `err`.
int RunAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text of the admin commands.
std::string AdminUsage();

}  // namespace zl::dev
