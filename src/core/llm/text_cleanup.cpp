/*
 * Masks quoted Japanese before a text goes to the model and cleans what comes back. Scanning works
 * on code points through one UTF-8 decoder, so curly quotes and wide spaces count as single
 * characters, while the output is built from the original bytes. Masking returns the text together
 * with a list of spans, and restoring needs exactly that list. Removing reasoning blocks or
 * foreign tags works on plain byte searches and ends with a trim.
 */
#include "core/llm/text_cleanup.h"

#include "core/util/log.h"

namespace kl::llm {

namespace {

// One code point at `i`: its value and byte length (an invalid byte counts alone as U+FFFD).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // The lead byte gives the length and the first bits, each following byte adds six more: E3 81
    // 82 starts with 3, becomes 0xC1, then 0x3042.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is used up, so the bytes after it are decoded again on their own and
        // a valid character among them is not lost.
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_quote(char32_t c) { return c == U'"' || c == U'`' || c == U'\u201C' || c == U'\u201D'; }

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop forever.
// An empty `from` would match everywhere, hence the early return.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The quoted forms of a placeholder that restoring takes as one unit, in order.
std::vector<std::string> wrapped_forms(const std::string& p) {
    return {"\"" + p + "\"", "\u201C" + p + "\u201D", "\u201D" + p + "\u201D"};
}

}  // namespace

bool is_japanese(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF); }

bool has_japanese(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        if (is_japanese(c)) return true;
        i += n;
    }
    return false;
}

std::string trim_ws(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = decode_at(s, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = begin;  // one past the last non-space code point
    // Runs forward because code points are decoded from their lead byte. For " a b " begin is 1
    // and end moves to 2, then 4, giving "a b"; text of white space alone gives an empty string.
    for (std::size_t i = begin; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        i += n;
        if (!is_white_space(c)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string strip_think_blocks(std::string_view text) {
    static constexpr std::string_view kOpen = "<think>", kClose = "</think>";
    std::string s(text);
    for (;;) {
        auto open = s.find(kOpen);
        if (open == std::string::npos) break;
        auto close = s.find(kClose, open);
        if (close == std::string::npos) {
            s.erase(open);
            break;
        }
        s.erase(open, close + kClose.size() - open);
    }
    return trim_ws(s);
}

std::string remove_foreign_tags(std::string_view reference, std::string_view text) {
    std::string out;
    std::string_view rest = text;
    for (;;) {
        auto lt = rest.find('<');
        if (lt == std::string_view::npos) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, lt));
        auto gt = rest.find('>', lt + 1);
        if (gt == std::string_view::npos) {
            out.append(rest.substr(lt));
            break;
        }
        std::string_view tag = rest.substr(lt, gt - lt + 1);
        // The comparison is exact, attributes and spaces included: with "<b>" in the reference,
        // "<b >" is removed. A "<" without a later ">" is no tag and stays.
        if (reference.find(tag) != std::string_view::npos) {
            out.append(tag);
        } else {
            log::translate("入力に含まれない不要なタグを自動除去しました: \"" + std::string(tag) + "\"");
        }
        rest = rest.substr(gt + 1);
    }
    return trim_ws(out);
}

Masked protect_jp_quotes(std::string_view text) {
    Masked m;
    // The page hands over text it masked already: its placeholders stay its own, so
    // numbers the text holds are skipped and each side puts back only its spans.
    std::size_t next = 0;
    auto fresh_placeholder = [&] {
        std::string p;
        do p = "__PRESERVE_JP_QUOTE_" + std::to_string(next++) + "__";
        while (text.find(p) != std::string_view::npos);
        return p;
    };
    std::string span;
    bool inside = false;
    bool span_japanese = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = decode_at(text, i);
        std::string_view piece = text.substr(i, n);
        i += n;
        if (!inside) {
            if (is_quote(c)) {
                inside = true;
                span.assign(piece);
                span_japanese = false;
            } else {
                m.text.append(piece);
            }
            continue;
        }
        span.append(piece);
        if (is_japanese(c)) span_japanese = true;
        // Any quote character closes the span, whichever one opened it.
        if (!is_quote(c)) continue;
        inside = false;
        if (span_japanese) {
            PreservedSpan p;
            p.placeholder = fresh_placeholder();
            p.span = span;
            m.text.append(p.placeholder);
            m.spans.push_back(std::move(p));
        } else {
            m.text.append(span);
        }
    }
    // A quote that never closes is put back unmasked, even with Japanese after it.
    if (inside) m.text.append(span);
    // Needs the finished text, as the quote behind a placeholder may come from a later span:
    // "a"“あ”"b" becomes "a"__PRESERVE_JP_QUOTE_0__"b", where the quotes around the placeholder
    // belong to the neighbours.
    for (auto& p : m.spans)
        for (const auto& form : wrapped_forms(p.placeholder))
            if (m.text.find(form) != std::string::npos) p.neighbours_quoted = true;
    return m;
}

std::string restore_jp_quotes(std::string_view text, const std::vector<PreservedSpan>& spans) {
    std::string s(text);
    for (const auto& p : spans) {
        // Wrapped forms go first; replacing the bare placeholder before them would leave the added
        // quotes around the span.
        if (!p.neighbours_quoted)
            for (const auto& form : wrapped_forms(p.placeholder)) replace_all(s, form, p.span);
        replace_all(s, p.placeholder, p.span);
    }
    return s;
}

}  // namespace kl::llm
