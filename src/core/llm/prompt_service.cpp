/*
 * Turns prompts and chats into chat completion requests to the local server and its replies into
 * plain text or a readable error. A translation hides quoted Japanese, sends the rest, cleans the
 * answer and puts the quotes back; a chat sends the conversation as it is, with a system message
 * in front when it has none. Both check who holds the port before each attempt and ask again while
 * the model loads, but only a translation also waits for a server that does not answer yet. A
 * shared flag, set when the program ends, breaks off requests and pauses.
 */
#include "core/llm/prompt_service.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/llm/loopback_http.h"
#include "core/llm/text_cleanup.h"
#include "core/platform/socket_table.h"
#include "core/platform/text.h"
#include "core/settings/settings_commands.h"
#include "core/util/log.h"

namespace kl::llm {
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The fallback system message of llm_chat; a caller's own system message replaces it entirely. The
// header's extern declaration makes this visible to other sources, since a const at namespace
// scope is otherwise local to its own.
const char* const kDefaultChatSystemPrompt =
    "You are a friendly, intelligent, and helpful AI assistant for the 'Korvel Lumeria Stills for ComfyUI' / "
    "'Korvel Lumeria for ComfyUI' (Korvel Lumeria for ComfyUI) desktop application. "
    "Help users with image generation ideas, prompt crafting in English and Japanese, workflow guidance, or general "
    "questions. "
    "Always respond in polite, natural Japanese unless requested otherwise. "
    "If you suggest image prompts, write them in clear English. "
    "When proposing Japanese spoken lines or dialogues (such as for video/audio generation), always prepend '[ja]' at "
    "the beginning (e.g., \"[ja] おはようございます。今日も美味しいパンが焼き上がりました。\"). "
    "When advising on multi-scene video workflows (such as '15_AIQuorvik' with Production Plan / Scene Prompts), you "
    "must thoroughly analyze and provide concrete, constructive advice for EVERY individual scene prompt (Scene 1, "
    "Scene 2, etc.) without omitting any scene, covering visual composition, camera motion, atmosphere, Japanese "
    "dialogue with '[ja]', and seamless transitions between cuts.";

namespace {
std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string chat_url(int port) { return loopback_base(port) + "/v1/chat/completions"; }

json message_list(const std::vector<ChatMessage>& messages) {
    // Starts as an array so that no messages give [] and not null.
    json list = json::array();
    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    return list;
}

// Invalid UTF-8 in a prompt is replaced, because the default error handler of dump would throw on
// it.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool cancelled(const std::atomic<bool>* flag) { return flag && flag->load(); }

bool answers_health(int port, std::chrono::milliseconds limit) {
    auto r = http_exchange(loopback_base(port) + "/health", "", limit);
    return r && r->status >= 200 && r->status <= 299;
}

std::string key_of(const std::function<std::string()>& api_key) { return api_key ? api_key() : std::string(); }

// Sleeps unless the program ends first; false when it did.
bool pause(std::chrono::milliseconds d, const std::atomic<bool>* flag) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (cancelled(flag)) return false;
        // Short slices let the end of the program be noticed within about 50 ms, even in a pause
        // of 1500 ms. The last slice is only what remains.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
    }
    return !cancelled(flag);
}

// Prompts and chats go only to a server of ours: another user's program on the port gets
// nothing.
std::optional<std::string> port_taken_error(int port) {
    if (platform::loopback_port_holder(port) != platform::PortHolder::Other) return std::nullopt;
    return "LLM サーバーのポート " + std::to_string(port) +
           " は別のユーザーのプログラムが使用しているため、送信しませんでした。";
}

const char* const kTranslateEnded = "プログラムの終了により翻訳を中断しました。";
const char* const kChatEnded = "プログラムの終了により LLM への問い合わせを中断しました。";

// A status error, with the explanation of a context overflow when it is one.
std::string status_error(const HttpReply& r, bool with_body) {
    std::string text = "LLM サーバーエラー: ステータスコード " + r.status_text;
    // A body cut off midway is left out, so neither the overflow test nor the message works with
    // half a text.
    const std::string body = r.body_failed ? "" : platform::lossy_utf8(r.body);
    if (auto overflow = context_overflow_text(body); !overflow.empty()) return text + " - " + overflow;
    return with_body ? text + " - " + body : text;
}

// The reply body as JSON, or the reason it is not.
Result<json> parse_reply(const HttpReply& r) {
    // The failed read is reported first; parsing the partial body would hide the real cause behind
    // a syntax error.
    if (r.body_failed) return make_error(r.body_error);
    try {
        return json::parse(r.body);
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}
}  // namespace

std::atomic<bool>& program_ending() {
    // Created on first use, so the default `cancel` pointers of the configs refer to a live flag
    // even during static initialization.
    static std::atomic<bool> flag{false};
    return flag;
}

void end_waiting_requests() { program_ending() = true; }

json request_body(const std::vector<ChatMessage>& messages, double temperature, int max_tokens) {
    return {{"messages", message_list(messages)},
            {"temperature", temperature},
            {"max_tokens", max_tokens},
            {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

std::string context_overflow_text(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
    const json& e = j["error"];
    // The json() default lets a missing or non-string type simply compare unequal, where a string
    // default would throw on a wrong type.
    if (e.value("type", json()) != "exceed_context_size_error") return "";
    std::string text = "入力が長すぎて LLM のコンテキスト長に収まりません";
    // The counts are added only when both are integers. With n_prompt_tokens 5000 and n_ctx 4096
    // the text gains "(入力 5000 トークン / 上限 4096 トークン)"; otherwise the explanation goes out without
    // numbers.
    if (e.contains("n_prompt_tokens") && e["n_prompt_tokens"].is_number_integer() && e.contains("n_ctx") &&
        e["n_ctx"].is_number_integer())
        text += " (入力 " + std::to_string(e["n_prompt_tokens"].get<long long>()) + " トークン / 上限 " +
                std::to_string(e["n_ctx"].get<long long>()) + " トークン)";
    return text + "。入力を短くしてください。";
}

// Prints with a fixed number of decimals, then trims the zeros: 3005100000 ns becomes "3.005100"
// and ends as "3.0051s", 812400000 ns becomes "812.400" and ends as "812.4ms". The decimal point
// stops the trimming, so "100.000" ends as "100ms" and keeps its whole zeros.
std::string format_elapsed(std::chrono::nanoseconds d) {
    char buf[64];
    double v = static_cast<double>(d.count());
    if (d >= std::chrono::seconds(1)) {
        std::snprintf(buf, sizeof buf, "%.6f", v / 1e9);
    } else {
        std::snprintf(buf, sizeof buf, "%.3f", v / 1e6);
    }
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + (d >= std::chrono::seconds(1) ? "s" : "ms");
}

// Follows choices[0].message.content and checks the type at each step, so a reply of another
// shape, or a null content, gives "" instead of an exception. Both callers turn an empty result
// into an error of their own.
std::string reply_content(const json& reply) {
    if (!reply.is_object()) return "";
    auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return "";
    const json& first = (*choices)[0];
    if (!first.is_object()) return "";
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return "";
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return "";
    return content->get<std::string>();
}

Result<std::string> translate_prompt(const std::string& prompt, LlmControl* llm, const TranslateConfig& cfg) {
    const std::string p = trim_ws(prompt);
    log::translate("リクエストを受信: " + in_quotes(p));
    if (p.empty()) {
        log::translate("空のプロンプトのため処理をスキップ");
        return std::string();
    }
    // Quoted Japanese is masked before the language test, so a prompt that is English apart from
    // its quotes needs no server. The spans belong to this masked text and are needed again to
    // restore the answer.
    Masked masked = protect_jp_quotes(p);
    if (!has_japanese(masked.text)) {
        std::string r = restore_jp_quotes(masked.text, masked.spans);
        log::translate("マスク後に日本語が含まれていないため原文をそのまま返却: " + in_quotes(r));
        return r;
    }
    // Only triggers the start; the loop below does the waiting. With the switch off or `llm` null
    // the request is tried all the same, as a server may be running anyway.
    if (settings::get_llm_enabled() && llm && !llm->is_running()) {
        log::translate("llama-server が起動していないため、起動をトリガーします...");
        llm->start_in_background();
    }
    const std::string url = chat_url(cfg.port);
    log::translate("LLM サーバー (" + url + ") へ送信中...");
    // Built once, since the text stays the same over all attempts; only the key is read anew each
    // time.
    const std::string body_text =
        dump(request_body({{"system", settings::get_llm_translate_prompt()}, {"user", masked.text}}, 0.1, 1024));

    auto fail = [](const std::string& text) -> Result<std::string> {
        log::translate_error(text);
        return make_error(text);
    };
    const auto start = Clock::now();
    std::string last_error;
    std::optional<HttpReply> reply;
    for (;;) {
        if (cancelled(cfg.cancel)) return fail(kTranslateEnded);
        // The window is tested only before an attempt and does not cut one short. With the
        // defaults, an attempt begun after 34 s may still run its full 45 s and end at 79 s, while
        // a first attempt that uses up its 45 s is not repeated, as 45 s is past the 35 s window.
        if (Clock::now() - start >= cfg.window) break;
        // Asked again in each round, because another program can take the port during a pause.
        if (auto taken = port_taken_error(cfg.port)) return fail(*taken);
        auto r = http_exchange(url, body_text, cfg.request_limit, cfg.cancel, key_of(cfg.api_key));
        // An abort comes back as an error or a broken body; without this test it would be logged
        // as a connection problem.
        if (cancelled(cfg.cancel)) return fail(kTranslateEnded);
        // Any reply other than "still loading" ends the loop, error statuses included: those are
        // reported below, not retried.
        if (r && !still_loading(*r)) {
            reply = std::move(*r);
            break;
        }
        const std::string elapsed = format_elapsed(Clock::now() - start);
        if (r) {
            last_error = r->status_text + " - " + (r->body_failed ? "" : platform::lossy_utf8(r->body));
            log::translate("LLM サーバーはモデルを読み込み中です (経過: " + elapsed + "): " + last_error);
        } else {
            last_error = r.error();
            // The health check only chooses the wording of the log. The next attempt follows
            // either way, after up to health_limit more.
            if (answers_health(cfg.port, cfg.health_limit))
                // Up and loaded, but this request got no reply in time: not a server still starting.
                log::translate("LLM サーバーは稼働中ですが、返答が時間内に届きませんでした (経過: " + elapsed +
                               "): " + last_error);
            else log::translate("LLM サーバー接続待機中 (経過: " + elapsed + "): " + last_error);
        }
        if (!pause(cfg.retry_pause, cfg.cancel)) return fail(kTranslateEnded);
    }
    if (!reply)
        return fail("LLM サーバー (port " + std::to_string(cfg.port) +
                    ") への接続に失敗しました (35秒待機タイムアウト): " + last_error);
    log::translate("LLM サーバー応答ステータス: " + reply->status_text);
    if (reply->status < 200 || reply->status > 299) return fail(status_error(*reply, true));
    auto parsed = parse_reply(*reply);
    if (!parsed) return fail("LLM レスポンス (JSON) の解析に失敗しました: " + parsed.error());
    const std::string raw = reply_content(*parsed);
    log::translate("LLM 生レスポンス: " + in_quotes(raw));
    // The order matters: thoughts go first, then tags are compared with the masked text the model
    // was given, and the quotes return last, so the cleanup does not touch the user's own words.
    std::string s = restore_jp_quotes(remove_foreign_tags(masked.text, strip_think_blocks(raw)), masked.spans);
    log::translate("クリーニング・タグ除去・引用文字復元後の翻訳結果: " + in_quotes(s));
    if (s.empty()) return fail("LLM から有効な翻訳結果が得られませんでした（返答が空）。");
    return s;
}

Result<std::string> llm_chat(const std::vector<ChatMessage>& messages, const ChatConfig& cfg) {
    if (messages.empty()) return make_error("メッセージが空です。");
    std::vector<ChatMessage> outgoing;
    bool has_system = false;
    for (const auto& m : messages) has_system = has_system || m.role == "system";
    // The persona must come before the conversation, so it is added ahead of the copied messages.
    if (!has_system) outgoing.push_back({"system", kDefaultChatSystemPrompt});
    outgoing.insert(outgoing.end(), messages.begin(), messages.end());
    const std::string body = dump(request_body(outgoing, 0.7, 3072));
    const auto start = Clock::now();
    std::optional<HttpReply> r;
    for (;;) {
        if (auto taken = port_taken_error(cfg.port)) return make_error(*taken);
        auto got = http_exchange(chat_url(cfg.port), body, cfg.limit, cfg.cancel, key_of(cfg.api_key));
        if (cancelled(cfg.cancel)) return make_error(kChatEnded);
        // Unlike a translation, a chat does not wait for a server that cannot be reached; it fails
        // on the first such attempt.
        if (!got) return make_error("LLM サーバーへの接続に失敗しました: " + got.error());
        // The first request after the start meets a server still loading its model.
        if (!still_loading(*got) || Clock::now() - start >= cfg.loading_window) {
            r = std::move(*got);
            break;
        }
        if (!pause(cfg.retry_pause, cfg.cancel)) return make_error(kChatEnded);
    }
    if (r->status < 200 || r->status > 299) return make_error(status_error(*r, false));
    auto parsed = parse_reply(*r);
    if (!parsed) return make_error("LLM レスポンスの解析に失敗しました: " + parsed.error());
    // An answer made up of nothing but thoughts is empty after this and counts as a failure.
    std::string text = strip_think_blocks(reply_content(*parsed));
    if (text.empty()) return make_error("LLM から有効な返答が得られませんでした。");
    return text;
}

}  // namespace kl::llm
