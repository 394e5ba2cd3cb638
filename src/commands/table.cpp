#include "commands/command.h"

namespace parlova {

// The one place where every command family is put into the table.
CommandTable build_command_table() {
  CommandTable table;
  // application shell
  register_system_commands(table);
  register_hotkeys_commands(table);
  register_updates_commands(table);
  // storage, settings and recordings library
  // audio capture and recording sessions
  return table;
}

}  // namespace parlova
