// PEM blocks: finding the first block of a text the way our peers' Go tooling does, and writing
// blocks with 64-character lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::keymaterial {

struct PEMBlock {
  std::string Type;                            // the text between "BEGIN " and "-----"
  std::map<std::string, std::string> Headers;  // "Key: value" lines before the body, if any
  std::string Bytes;                           // the decoded body
};

// Finds the first well-formed PEM block of `text`; text before it is skipped, and so is a
// malformed block (after a few malformed blocks the search gives up, so hostile input cannot make
// it slow). `rest`, when given, receives the text after the block.
std::optional<PEMBlock> DecodeFirstPEM(std::string_view text, std::string_view* rest = nullptr);

// Every well-formed block of `text`, in order, at most `max_blocks` of them.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text, size_t max_blocks = 64);

// One block: "-----BEGIN type-----", the body in base64 with 64-character lines, the END line,
// each line ending in "\n".
std::string EncodePEM(std::string_view type, std::string_view bytes);

// Standard base64 with padding; whitespace is skipped. nullopt for malformed input.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace tarnwick::keymaterial
