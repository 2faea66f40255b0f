// Checks on the words that come in with a sentence, made before any handler trusts them: how
// a word may be shown, which text may reach an encoder, and where a carried copy may go.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/session.h"

namespace vask::shell {

// A word as it may be shown on one line of a reply or a note: escapePayload, and a line feed
// as "\n", so that no word can move the cursor, recolour the terminal or start a line.
std::string escapeWord(std::string_view word);

// Refuses a word that is not valid UTF-8 before any encoder sees it; `what` names it in the
// refusal ("the address").
Status utf8Word(std::string_view what, std::string_view word);

// Refuses a destination folder that is, or would be made, inside a carrier (a folder holding
// "vask.json" or ".vask", the vault's ledgers and every seat among them) or inside the vault's
// ledgers folder: files put there would sit among sealed objects and references. Links are
// resolved as far as the path exists. Nothing is written.
Status outsideCarriers(const session& s, const std::string& path);

// Whether `inner` is `outer` or lies below it, comparing whole components ("ledgers2" is not
// below "ledgers").
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vask::shell
