// Prompt translation and chat against the fake llama-server's chat endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "../support/native/fake_llama.h"
#include "../support/native/other_user.h"
#include "../support/native/temp_profile.h"
#include "core/llm/llama_server.h"
#include "core/llm/prompt_service.h"

using namespace kl::llm;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Only the port is set here, so every other field keeps its default; a test that needs a shorter
// window or pause changes it on the returned copy.
TranslateConfig translate_to(int port) {
    TranslateConfig c;
    c.port = port;
    return c;
}

ChatConfig chat_to(int port) {
    ChatConfig c;
    c.port = port;
    return c;
}

// It reports that nothing is running whatever was called before, so a translation that wants a
// server has cause to call start_in_background. A count of 0 therefore means the start was held
// back for another reason, not because a server seemed to be up already.
struct CountingLlm : kl::LlmControl {
    int starts = 0;
    bool is_running() override { return false; }
    void start_in_background() override { ++starts; }
    void stop() override {}
};

}  // namespace

// End to end: the GPU build fails, the CPU build comes up, and a Japanese prompt with a
// quoted spoken line comes back in English with the line untouched.
TEST(LlmTranslate, JapanesePromptThroughTheStartedServer) {
    // Declared first and so destroyed last: the temporary profile outlives the server object and
    // the fakes that work inside it.
    TempProfile profile;
    kltest::FakeLlamaSetup fake;
    // The first build never becomes ready and exits after 0 ms, which forces the fallback; the
    // second is installed with no special behaviour and serves the request.
    fake.install(true, {{"never_ready", true}, {"exit_after_ms", 0}});
    fake.install(false);
    kltest::RecordingApp app;
    kl::LlmState state;
    auto server = LlamaServer::create(&app, &state, kltest::server_config(fake));

    ASSERT_EQ(server->spawn(), StartOutcome::Started);
    // Two builds are tried but exactly one event may go out. The size is asserted before
    // events()[0] is read, since indexing an empty list would be undefined.
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].second, json(false));
    TranslateConfig tc = translate_to(fake.port());
    // A callback rather than a stored string, so the key is taken from the server object when it
    // is asked for. The lambda holds the local server by reference, so tc must not be used once
    // server is gone.
    tc.api_key = [&] { return server->api_key(); };
    // The tag <Picture 1> stands both inside the quoted line and outside it. The quoted one has to
    // come back as part of the untouched quote, the outer one at its place in the English
    // sentence, and the blanks around the whole prompt are dropped.
    auto r = translate_prompt(R"(  少女が桜の木の下で歩いている。"こんにちは、<Picture 1>"と言う <Picture 1>  )",
                              server.get(), tc);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, R"(a girl under a cherry tree is walking. "こんにちは、<Picture 1>" and says <Picture 1>)");
    server->close_at_exit();
}

// With the switch on and no server yet, the translation starts one and waits for it.
TEST(LlmTranslate, FirstTranslationStartsTheServerAndWaitsForIt) {
    TempProfile profile;
    kltest::FakeLlamaSetup fake;
    fake.install(true, {{"listen_delay_ms", 1500}});
    // Without an app and a state object the server still has to start; this test looks only at the
    // translation and its log.
    auto server = LlamaServer::create(nullptr, nullptr, kltest::server_config(fake));
    TranslateConfig tc = translate_to(fake.port());
    tc.api_key = [&] { return server->api_key(); };
    // The fake opens its port only after 1500 ms, so with a pause of 200 ms the early attempts
    // find nobody there, which is what produces the waiting line checked below. The window of 60 s
    // leaves ample room on a slow machine.
    tc.window = 60s;
    tc.retry_pause = 200ms;
    testing::internal::CaptureStderr();
    auto r = translate_prompt("猫", server.get(), tc);
    std::string err = testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, so that a failed translation does not leave the test before the
    // started server is stopped and waited for below. For the same reason the result is read only
    // under the ok() check.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (r.ok()) {
        EXPECT_EQ(*r, "a cat");
    }
    EXPECT_NE(err.find("[Translate] llama-server が起動していないため、起動をトリガーします...\n"), std::string::npos);
    EXPECT_NE(err.find("[Translate] LLM サーバー接続待機中 (経過: "), std::string::npos);
    // The order matters: the stop is requested first, then up to 20 s are allowed for it to
    // settle, and only then is the server closed.
    server->stop();
    server->wait_idle(20s);
    server->close_at_exit();
}

// The three cases are blank text, which becomes empty, English text, which is only trimmed, and
// Japanese that stands only inside quotes. The fake is listening on purpose: a request sent by
// mistake would be answered and recorded, so it shows up in chats() instead of passing as a
// connection failure.
TEST(LlmTranslate, NoRequestWithoutJapaneseOutsideQuotes) {
    TempProfile profile;
    kltest::StandaloneFakeLlama fake;
    ASSERT_TRUE(fake.listening());
    CountingLlm llm;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"   \n ", ""},
                 {" a cat on a sofa ", "a cat on a sofa"},
                 {R"(she says "こんにちは")", R"(she says "こんにちは")"}};
    for (const auto& c : cases) {
        auto r = translate_prompt(c.in, &llm, translate_to(fake.port()));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.out);
    }
    // Checked once after the loop, so it covers all three cases together: no request was sent and
    // no start was asked for.
    EXPECT_TRUE(fake.chats().empty());
    EXPECT_EQ(llm.starts, 0);
}

// An empty stored prompt counts as a stored value: it is sent as an empty system message and not
// replaced by a default. The quoted word is swapped for __PRESERVE_JP_QUOTE_0__ together with its
// quote marks, and put back in the reply.
TEST(LlmTranslate, RequestCarriesTheStoredSystemPromptAndTheMaskedText) {
    TempProfile profile;
    profile.write_config(R"({"llm_translate_prompt": ""})");
    kltest::StandaloneFakeLlama fake;
    ASSERT_TRUE(fake.listening());
    auto r = translate_prompt(R"(猫 "ねこ")", nullptr, translate_to(fake.port()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, R"(a cat "ねこ")");
    ASSERT_EQ(fake.chats().size(), 1u);
    // The whole body is compared, so a field added to the request, or a changed temperature or
    // token limit, fails here and has to be updated on purpose.
    EXPECT_EQ(
        fake.chats()[0],
        json({{"messages",
               {{{"role", "system"}, {"content", ""}}, {{"role", "user"}, {"content", "猫 __PRESERVE_JP_QUOTE_0__"}}}},
              {"temperature", 0.1},
              {"max_tokens", 1024},
              {"chat_template_kwargs", {{"enable_thinking", false}}}}));
}

// The switch governs only the starting of a server. The prompt still goes to the port, because a
// server may be listening there already, as the fake is here.
TEST(LlmTranslate, SwitchOffStartsNothingButStillAsks) {
    TempProfile profile;
    profile.write_config(R"({"use_llm": false})");
    kltest::StandaloneFakeLlama fake;
    ASSERT_TRUE(fake.listening());
    CountingLlm llm;
    auto r = translate_prompt("犬", &llm, translate_to(fake.port()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "a dog");
    EXPECT_EQ(llm.starts, 0);
}

// The real server's answer to a request longer than its context.
const json kOverflow = {{"code", 400},
                        {"message",
                         "request (6009 tokens) exceeds the available context size (4096 tokens), try "
                         "increasing it"},
                        {"type", "exceed_context_size_error"},
                        {"n_prompt_tokens", 6009},
                        {"n_ctx", 4096}};

// Three rows show how a reply is cleaned. A picture tag that the prompt lacks is removed, so
// "<Picture 1> a cat and <Picture 2>" ends as "<Picture 1> a cat and" with the blank trimmed. The
// placeholder stands for the quote with its marks, so marks the model puts around it, straight or
// curly, are swallowed; otherwise the result would read ""はい"" with doubled quotes.
TEST(LlmTranslate, ReplyTable) {
    TempProfile profile;
    struct Case {
        json chat;
        const char* prompt;
        bool ok;
        std::string text;  // the result, or the start of the error
    } cases[] = {
        {{{"status", 503}}, "猫", false, "LLM サーバーエラー: ステータスコード 503 Service Unavailable - {\"error\""},
        {{{"content", "<think>only thinking</think>"}},
         "猫",
         false,
         "LLM から有効な翻訳結果が得られませんでした（返答が空）。"},
        {{{"omit_choices", true}}, "猫", false, "LLM から有効な翻訳結果が得られませんでした（返答が空）。"},
        // A build that puts the thoughts beside the answer: they are never the answer.
        {{{"content", ""}, {"reasoning_content", "a cat"}},
         "猫",
         false,
         "LLM から有効な翻訳結果が得られませんでした（返答が空）。"},
        {{{"content", "a cat"}, {"reasoning_content", "The user wants a cat."}}, "猫", true, "a cat"},
        {{{"status", 400}, {"error", kOverflow}},
         "猫",
         false,
         "LLM サーバーエラー: ステータスコード 400 Bad Request - 入力が長すぎて LLM のコンテキスト長に収まりません "
         "(入力 "
         "6009 トークン / 上限 4096 トークン)。入力を短くしてください。"},
        {{{"raw_body", "not json"}}, "猫", false, "LLM レスポンス (JSON) の解析に失敗しました: "},
        {{{"content", "<Picture 1> a cat and <Picture 2>"}}, "<Picture 1> の猫", true, "<Picture 1> a cat and"},
        {{{"content", "she says \"__PRESERVE_JP_QUOTE_0__\""}}, "彼女は\"はい\"と言う", true, "she says \"はい\""},
        {{{"content", "she says “__PRESERVE_JP_QUOTE_0__”"}}, "彼女は\"はい\"と言う", true, "she says \"はい\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat.dump());
        // Each row gets its own server, set up with that row's answer, so the count of chats below
        // starts at zero for each.
        kltest::StandaloneFakeLlama fake(json{{"chat", c.chat}});
        ASSERT_TRUE(fake.listening());
        testing::internal::CaptureStderr();
        auto r = translate_prompt(c.prompt, nullptr, translate_to(fake.port()));
        std::string err = testing::internal::GetCapturedStderr();
        // The message picks the result or the error according to what came back, because reading
        // the other one would be invalid. The assertion must also hold before the branches below
        // read either.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
        if (c.ok) {
            EXPECT_EQ(*r, c.text);
        } else {
            // rfind with position 0 yields 0 only when the error starts with the text. A prefix is
            // enough because some errors go on with details, such as the parser's own message. The
            // log line below must carry the error in full.
            EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
            EXPECT_NE(err.find("[Translate ERROR] " + r.error()), std::string::npos);
        }
        EXPECT_EQ(fake.chats().size(), 1u);  // no retry
    }
}

TEST(LlmTranslate, NothingListeningFailsAfterTheWindow) {
    TempProfile profile;
    // The port was free when asked for and nothing is started on it. With a null server control
    // there is nothing to start either, so the window alone ends the attempts.
    int port = kltest::free_port();
    TranslateConfig tc = translate_to(port);
    tc.window = 1s;
    tc.retry_pause = 100ms;
    testing::internal::CaptureStderr();
    auto r = translate_prompt("猫", nullptr, tc);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("LLM サーバー (port " + std::to_string(port) + ") への接続に失敗しました", 0), 0u)
        << r.error();
    EXPECT_NE(r.error().find("接続"), std::string::npos);
    EXPECT_NE(err.find("[Translate] LLM サーバー接続待機中 (経過: "), std::string::npos);
}

// The server is up and healthy but the reply does not come: the failure keeps its text,
// and the log says the server was running, not that it was still starting.
TEST(LlmTranslate, SlowReplyOfARunningServerIsLoggedAsSuch) {
    TempProfile profile;
    kltest::StandaloneFakeLlama fake(json{{"chat", {{"delay_ms", 5000}}}});
    ASSERT_TRUE(fake.started());
    // The server must already answer its health check before the translation begins. An attempt
    // made while it was still coming up could log the waiting line that the last check of this
    // test forbids.
    ASSERT_TRUE(kltest::wait_until(
        [&] {
            auto h = http_exchange(loopback_base(fake.port()) + "/health", "", 1s);
            return h && h->status == 200;
        },
        20s));
    TranslateConfig tc = translate_to(fake.port());
    // An attempt gives up after 300 ms and pauses 100 ms, so about two or three fit into the
    // window of 1 s, all far short of the reply at 5000 ms. The health check has its own limit of
    // 20 s, so a slow machine does not make the running server look absent.
    tc.window = 1s;
    tc.request_limit = 300ms;
    tc.retry_pause = 100ms;
    tc.health_limit = 20s;
    testing::internal::CaptureStderr();
    auto r = translate_prompt("猫", nullptr, tc);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("LLM サーバー (port " + std::to_string(fake.port()) + ") への接続に失敗しました", 0), 0u)
        << r.error();
    EXPECT_NE(err.find("[Translate] LLM サーバーは稼働中ですが、返答が時間内に届きませんでした (経過: "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("LLM サーバー接続待機中"), std::string::npos) << err;
}

// From one second up the value is shown in seconds, below it in milliseconds, with trailing zeros
// dropped: 3005100000 ns gives 3.0051s, 812400000 ns gives 812.4ms, and 2 s has no decimal point.
// Zero falls under the millisecond form.
TEST(LlmTranslate, ElapsedTimeFormat) {
    EXPECT_EQ(format_elapsed(3005100000ns), "3.0051s");
    EXPECT_EQ(format_elapsed(812400000ns), "812.4ms");
    EXPECT_EQ(format_elapsed(2s), "2s");
    EXPECT_EQ(format_elapsed(0ns), "0ms");
}

// A message is either an object with string role and content, where further keys are ignored, or
// an array of role and content. An empty list parses without error; llm_chat is what refuses it,
// as the first row of FailureTable shows.
TEST(LlmChat, MessageForms) {
    struct Case {
        json in;
        bool ok;
    } cases[] = {
        {json::array({{{"role", "user"}, {"content", "x"}, {"extra", 1}}}), true},
        {json::array({json::array({"user", "x"})}), true},
        {json::array({json::array({"user"})}), false},
        {json::array({{{"role", "user"}, {"content", 5}}}), false},
        {json::array({{{"role", "user"}}}), false},
        {json::array({"user"}), false},
        {json::array(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_chat_messages(c.in).ok(), c.ok) << c.in.dump();
    auto pair = parse_chat_messages(json::array({json::array({"assistant", "y"})}));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ((*pair)[0].role, "assistant");
    EXPECT_EQ((*pair)[0].content, "y");
}

// The role is matched by its exact spelling and at any position: "System" does not count, so the
// persona is added, while "system" after the user message does count. The reply also shows that
// the think block and the blanks around the answer are removed.
TEST(LlmChat, DefaultPersonaOnlyWithoutASystemMessage) {
    kltest::StandaloneFakeLlama fake(json{{"chat", {{"content", "<think>hmm</think>  答え  "}}}});
    ASSERT_TRUE(fake.listening());
    struct Case {
        std::vector<ChatMessage> in;
        bool persona;
    } cases[] = {
        {{{"user", "hi"}}, true},
        {{{"System", "own"}, {"user", "hi"}}, true},
        {{{"user", "hi"}, {"system", "own"}}, false},
    };
    for (const auto& c : cases) {
        auto r = llm_chat(c.in, chat_to(fake.port()));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "答え");
    }
    auto chats = fake.chats();
    // All cases went to one fake, so its record must hold three requests in the order of the cases
    // before chats[i] can be paired with cases[i].
    ASSERT_EQ(chats.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        json expected = json::array();
        // The persona goes ahead of the caller's messages, which follow in their order and with
        // roles as given, so "System" is passed on unchanged.
        if (cases[i].persona) expected.push_back({{"role", "system"}, {"content", kDefaultChatSystemPrompt}});
        for (auto& m : cases[i].in) expected.push_back({{"role", m.role}, {"content", m.content}});
        EXPECT_EQ(chats[i], json({{"messages", expected},
                                  {"temperature", 0.7},
                                  {"max_tokens", 3072},
                                  {"chat_template_kwargs", {{"enable_thinking", false}}}}));
    }
}

TEST(LlmChat, FailureTable) {
    struct Case {
        json chat;  // null: nothing listens
        std::vector<ChatMessage> in;
        std::string error;  // start of the error
    } cases[] = {
        {json::object(), {}, "メッセージが空です。"},
        {{{"status", 404}}, {{"user", "x"}}, "LLM サーバーエラー: ステータスコード 404 Not Found"},
        {{{"status", 400}, {"error", kOverflow}},
         {{"user", "x"}},
         "LLM サーバーエラー: ステータスコード 400 Bad Request - 入力が長すぎて LLM のコンテキスト長に収まりません"},
        {{{"content", ""}, {"reasoning_content", "answer"}},
         {{"user", "x"}},
         "LLM から有効な返答が得られませんでした。"},
        {{{"content", "<think>only</think>"}}, {{"user", "x"}}, "LLM から有効な返答が得られませんでした。"},
        {{{"raw_body", "{"}}, {{"user", "x"}}, "LLM レスポンスの解析に失敗しました: "},
        {nullptr, {{"user", "x"}}, "LLM サーバーへの接続に失敗しました: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat.dump());
        // Built only for rows that describe an answer. In the null row it stays empty and the port
        // keeps its free number, so the connection is refused.
        std::optional<kltest::StandaloneFakeLlama> fake;
        int port = kltest::free_port();
        if (!c.chat.is_null()) {
            fake.emplace(json{{"chat", c.chat}});
            ASSERT_TRUE(fake->listening());
            port = fake->port();
        }
        auto r = llm_chat(c.in, chat_to(port));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        // For this row the prefix check is not enough: the error must end after the status text,
        // with no " - " and detail behind it.
        if (c.error == "LLM サーバーエラー: ステータスコード 404 Not Found") {
            EXPECT_EQ(r.error(), c.error);
        }
        if (fake) {
            // An empty message list is refused before anything is sent, though the server is
            // listening. Each other failure comes from a single request, so these errors are not
            // retried.
            EXPECT_EQ(fake->chats().size(), c.in.empty() ? 0u : 1u);
        }
    }
}

// The real server listens before its model is loaded and answers 503 "Loading model"
// meanwhile: the first translation and chat wait that out instead of failing.
TEST(LlmLoading, FirstRequestsWaitWhileTheModelLoads) {
    TempProfile profile;
    kltest::StandaloneFakeLlama fake(json{{"load_ms", 2500}});
    ASSERT_TRUE(fake.listening());
    TranslateConfig tc = translate_to(fake.port());
    // Loading takes 2500 ms, so with a pause of 200 ms the translation meets the 503 answer
    // several times. The log has to show the loading line, the 503 body and finally the 200.
    tc.retry_pause = 200ms;
    testing::internal::CaptureStderr();
    auto r = translate_prompt("猫", nullptr, tc);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << err;
    EXPECT_EQ(*r, "a cat");
    EXPECT_NE(err.find("[Translate] LLM サーバーはモデルを読み込み中です (経過: "), std::string::npos) << err;
    EXPECT_NE(err.find("503 Service Unavailable - {\"error\""), std::string::npos) << err;
    EXPECT_NE(err.find("[Translate] LLM サーバー応答ステータス: 200 OK"), std::string::npos) << err;

    // A second fake is needed because the first has finished loading by now and would answer the
    // chat at once.
    kltest::StandaloneFakeLlama chat_fake(json{{"load_ms", 2500}, {"chat", {{"content", "はい"}}}});
    ASSERT_TRUE(chat_fake.listening());
    ChatConfig cc = chat_to(chat_fake.port());
    cc.retry_pause = 200ms;
    auto c = llm_chat({{"user", "x"}}, cc);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(*c, "はい");
}

// A server that stays in its loading state: the window still ends the wait, with the
// connection error that names the port (the page adds its start-up hint to it).
TEST(LlmLoading, LoadingForTooLongEndsWithTheWindow) {
    TempProfile profile;
    kltest::StandaloneFakeLlama fake(json{{"never_ready", true}});
    ASSERT_TRUE(fake.started());
    TranslateConfig tc = translate_to(fake.port());
    tc.window = 1500ms;
    tc.retry_pause = 100ms;
    testing::internal::CaptureStderr();
    auto r = translate_prompt("猫", nullptr, tc);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("LLM サーバー (port " + std::to_string(fake.port()) + ") への接続に失敗しました", 0), 0u)
        << r.error();
    // The chat has its own limit for a loading server and ends differently: it returns the last
    // 503 as a server error, where the translation reports a failed connection.
    ChatConfig cc = chat_to(fake.port());
    cc.loading_window = 1s;
    cc.retry_pause = 100ms;
    auto c = llm_chat({{"user", "x"}}, cc);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().rfind("LLM サーバーエラー: ステータスコード 503 Service Unavailable", 0), 0u) << c.error();
}

// The end of the program ends a translation or chat that waits for the server: while it
// pauses between attempts and while a request is on its way.
TEST(LlmLoading, ProgramEndEndsWaitingRequestsAtOnce) {
    TempProfile profile;
    kltest::StandaloneFakeLlama slow(json{{"chat", {{"delay_ms", 30000}}}});
    ASSERT_TRUE(slow.listening());
    const int nothing = kltest::free_port();
    struct Case {
        const char* what;
        int port;
        bool chat;
        const char* error;
    } cases[] = {
        {"translation, nothing listening", nothing, false, "プログラムの終了により翻訳を中断しました。"},
        {"translation, request on its way", slow.port(), false, "プログラムの終了により翻訳を中断しました。"},
        {"chat, request on its way", slow.port(), true, "プログラムの終了により LLM への問い合わせを中断しました。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The request reads this flag through a plain pointer while the other thread sets it,
        // hence the atomic. It is declared before the thread and the thread is joined inside the
        // loop body, so the flag outlives both users.
        std::atomic<bool> ending{false};
        std::thread ender([&] {
            std::this_thread::sleep_for(500ms);
            ending = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        // The outcome is kept as text and checked only after the join. A fatal assertion before it
        // would return while the thread is still joinable, and destroying such a thread terminates
        // the whole test program. An unexpected success leaves the text empty, which matches no
        // row.
        std::string error;
        testing::internal::CaptureStderr();
        if (c.chat) {
            ChatConfig cc = chat_to(c.port);
            cc.cancel = &ending;
            auto r = llm_chat({{"user", "x"}}, cc);
            error = r.ok() ? "" : r.error();
        } else {
            TranslateConfig tc = translate_to(c.port);
            tc.cancel = &ending;
            auto r = translate_prompt("猫", nullptr, tc);
            error = r.ok() ? "" : r.error();
        }
        testing::internal::GetCapturedStderr();
        ender.join();
        EXPECT_EQ(error, c.error);
        // Far below the 35 s window and the 30 s reply: the end was noticed, not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    }
}

// The fake thinks as the real server renders Qwen3's template: thoughts in
// `reasoning_content` under Jinja, a think block in the text without it, none at all
// once the request (under Jinja) or the server switches thinking off.
TEST(LlmFake, ThinkingFollowsTheTemplateAsTheRealServerRendersIt) {
    struct Case {
        const char* help;  // "reasoning": a build with Jinja on by default
        bool thinking_off;
        bool reasoning_field, think_block;
    } cases[] = {
        {"reasoning", false, true, false},
        {"reasoning", true, false, false},
        {"budget", false, false, true},
        {"budget", true, false, true},  // without Jinja the request's switch is not rendered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.help) + (c.thinking_off ? " off" : " on"));
        kltest::StandaloneFakeLlama fake(json{{"help", c.help}});
        ASSERT_TRUE(fake.listening());
        // request_body switches thinking off by default through chat_template_kwargs, so rows that
        // want thinking remove that key. In the last row the key is sent and the think block still
        // appears.
        json body = request_body({{"user", "猫"}}, 0.1, 16);
        if (!c.thinking_off) body.erase("chat_template_kwargs");
        auto r = kl::llm::http_exchange(kl::llm::loopback_base(fake.port()) + "/v1/chat/completions", body.dump(), 20s);
        ASSERT_TRUE(r.ok());
        json message = json::parse(r->body)["choices"][0]["message"];
        EXPECT_EQ(message.contains("reasoning_content"), c.reasoning_field) << message;
        EXPECT_EQ(message["content"].get<std::string>().find("<think>") != std::string::npos, c.think_block) << message;
        // Whichever way the thoughts were carried, the text taken from the reply has to end with
        // the answer.
        EXPECT_EQ(reply_content(json::parse(r->body)).ends_with("a cat"), true);
    }
}

// Another user's program on the server's port gets no prompt and no chat: both fail at once
// with the reason, and the server is not asked to start.
TEST(LlmPortOwner, AnotherUsersServerReceivesNothing) {
    // Acting as a second user takes rights that an ordinary run lacks, so the test is skipped
    // there rather than failed.
    if (!kltest::setpriv_for_other_user()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    TempProfile profile;
    kltest::OtherUserServer other(kltest::free_port());
    ASSERT_TRUE(other.listening());
    // Translation and chat must give this same text in full, so both are compared for equality and
    // not by prefix.
    const std::string why = "LLM サーバーのポート " + std::to_string(other.port()) +
                            " は別のユーザーのプログラムが使用しているため、送信しませんでした。";
    testing::internal::CaptureStderr();
    auto t = translate_prompt("猫が歩いている", nullptr, translate_to(other.port()));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), why);
    auto c = llm_chat({{"user", "こんにちは"}}, chat_to(other.port()));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), why);
    // Not one byte may have arrived, which also rules out a health check or a bare request header
    // sent before the owner of the port was looked at.
    EXPECT_EQ(other.received(), "");
}
