// The two built-in prompt templates that teach an AI model our data-collection interface.
// Placeholders use double braces: "{{prompt}}", "{{ref_content}}" (both templates) and, in the
// default template's file address only, "{{teacher}}" and "{{activity_id}}", which no code fills.
#pragma once

#include <string>

namespace ai {

// Used by the two page-generation routes.
extern const std::string INTERNAL_PROMPT_TEMPLATE;
// Handed to outside assistants with the data-key read-out.
extern const std::string DEFAULT_PROMPT_TEMPLATE;

const std::string& get_internal_prompt_template();
const std::string& get_default_prompt_template();
const std::string& load_prompt_template();

}  // namespace ai
