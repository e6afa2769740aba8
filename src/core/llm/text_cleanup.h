#pragma once
// Pure text steps around a call to the local language model: quoted Japanese spoken
// lines are masked before translation and put back afterwards; reasoning blocks and
// tags the model made up are removed from its reply.
#include <string>
#include <string_view>
#include <vector>

namespace kl::llm {

// Hiragana, katakana (U+3040-U+30FF) or CJK unified ideographs (U+4E00-U+9FFF): the
// page's and app.py's test too (tests/cases/japanese-text.json).
bool is_japanese(char32_t c);
bool has_japanese(std::string_view utf8);

// Unicode white space trimmed at both ends.
std::string trim_ws(std::string_view utf8);

// Cuts every "<think>...</think>" block (an unclosed one to the end), then trims.
std::string strip_think_blocks(std::string_view text);

// Keeps a tag ("<" up to the next ">") only when `reference` holds it exactly; logs each
// removed tag. Trimmed.
std::string remove_foreign_tags(std::string_view reference, std::string_view text);

struct PreservedSpan {
    std::string placeholder;  // __PRESERVE_JP_QUOTE_<n>__
    std::string span;         // the quoted span with both quote characters
    // The masked text already has a quote character right before and after the
    // placeholder (the span's neighbours' quotes): put the span back bare there.
    bool neighbours_quoted = false;
};
struct Masked {
    std::string text;
    std::vector<PreservedSpan> spans;
};

// Quoted spans (between any two of " ` “ ”) holding Japanese become placeholders,
// numbered from 0; a number whose placeholder the text already holds is skipped.
Masked protect_jp_quotes(std::string_view text);
// Puts every span back; a placeholder the model wrapped in quotes loses those quotes.
std::string restore_jp_quotes(std::string_view text, const std::vector<PreservedSpan>& spans);

}  // namespace kl::llm
