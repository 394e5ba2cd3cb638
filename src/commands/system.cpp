#include "commands/command.h"

namespace parlova {

namespace {
Json get_app_version(Invocation&) { return PARLOVA_VERSION; }
}  // namespace

void register_system_commands(CommandTable& table) { table.add("get_app_version", Mode::Async, get_app_version); }

}  // namespace parlova
