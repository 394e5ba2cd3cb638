#pragma once

namespace parlova {

// Gives the coach's runs the wiki navigator and the knowledge base's research tools.
void connect_coach_to_wiki();

}  // namespace parlova
