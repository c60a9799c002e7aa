// The tool-name registry of one Responses request. A Responses client declares plain function
// tools, custom tools that take free text, and namespaces that group both; a chat-completions
// backend knows only flat function tools with one name each. translateTools offers every
// client tool to the chat model under a unique flat name and records what each flat name stands
// for, so that history items and tool_choice use the same names and the model's tool calls turn
// back into output items of the right type, name and namespace.
//
// A registry is built once per request by translateTools and only read afterwards, by the one
// task that serves the request. Nothing survives the request: the same tool may get another flat
// name when the tool list differs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"

namespace mirefold::responses {

// Whether an output item is still being streamed, finished, or was cut off by the backend's
// output limit while it was being written.
enum class ItemStatus { kInProgress, kCompleted, kIncomplete };

// The "status" member of an output item.
std::string_view statusName(ItemStatus status);

// What a flat chat function name stands for.
struct Binding {
  std::string Namespace;  // empty for a top-level tool
  std::string Name;       // the tool's own name as the client declared it
  bool Custom = false;    // a custom (free-form input) tool

  bool operator==(const Binding&) const = default;
};

// Invariants after translateTools: flat names are unique; every flat name in byKey and byName
// is a key of byFlat; a top-level tool's flat name is its declared name unchanged; a namespaced
// tool's flat name holds only ASCII letters, digits, "_" and "-" and is at most 64 bytes long.
struct Registry {
  std::map<std::string, Binding, std::less<>> byFlat;      // flat name -> binding
  std::map<std::string, std::string, std::less<>> byKey;   // toolKey(namespace, name) -> flat name
  std::map<std::string, std::string, std::less<>> byName;  // tool name -> flat name of the first such tool

  // The flat name to write for a tool named in a history item or in tool_choice: the
  // registered one; else, inside a namespace, sanitize(namespace + "__" + name); else the flat
  // name of the first registered tool of that name in any namespace; else the name unchanged.
  std::string flatName(std::string_view ns, std::string_view name) const;
  // True only when the flat name is bound to a custom tool.
  bool isCustom(std::string_view flat) const;
  // The binding of a flat name; nullptr when the name is not registered. The pointer stays
  // valid while the registry lives.
  const Binding* resolve(std::string_view flat) const;
  // The chat-completions "tool_choice" for the request's "tool_choice" (nullptr: absent).
  jsonx::Value toolChoice(const jsonx::Value* choice) const;
  // The Responses output item for one tool call of the model: a "custom_tool_call" when the
  // flat name is bound to a custom tool, else a "function_call" (with the model's own name
  // when the flat name is not registered). args is used as given; callers pass "{}" for none.
  jsonx::Value outputItem(std::string_view itemID, std::string_view callID, std::string_view flat,
                          std::string_view args, ItemStatus status) const;
};

inline Registry newRegistry() { return Registry{}; }

struct TranslatedTools {
  jsonx::Array tools;         // the chat function tools, in the order of the client's list
  jsonx::Array untranslated;  // hosted tools and entries that are no tool, unchanged
  Registry reg;
};

// Turns the request's tools (its "tools" followed by the tools of additional-tools input items)
// into chat function tools and builds the registry. Nothing fails: a second tool with the same
// namespace and name is dropped, as are namespace members that are neither function nor custom
// tools; everything else that is not a function, custom or namespace entry is passed on in
// untranslated and never offered to the model.
TranslatedTools translateTools(const jsonx::Array& tools);

// The namespace, one zero byte, then the tool name.
std::string toolKey(std::string_view ns, std::string_view name);

// Every ASCII letter, digit, "_" and "-" kept, every other character (and every byte that is no
// UTF-8) one "_". A result over 64 bytes becomes its first 55 bytes, "_" and the 8 lower-case
// hex digits of fnv32a of the input as given: exactly 64 bytes.
std::string sanitize(std::string_view s);

// The 32-bit FNV-1a hash.
uint32_t fnv32a(std::string_view s);

// The description a custom tool is offered with: how to pass its free-form input, and its
// grammar (at most 4000 bytes of it) when its format is a grammar.
std::string customDescription(std::string_view description, const jsonx::Value* format);

// The parameters schema of every custom tool: one required string property "input".
jsonx::Value customParameters();

// The raw input of a custom tool call from the arguments the model wrote: the string "input"
// member of a JSON object, the value of a JSON string, or the text unchanged otherwise.
std::string customInput(std::string_view args);

}  // namespace mirefold::responses
