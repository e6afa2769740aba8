// Translation's own cost over the language-model server's reply time: the fake
// llama-server answers N translation requests sent bare, then N calls of the
// translation (trim, masking, settings read, request, clean-up, restore, log lines).
// Goal: the difference stays under 5 ms per call.
// Run: make bench (or build/translate-overhead)
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "../tests/support/native/fake_llama.h"
#include "../tests/support/native/temp_profile.h"
#include "core/llm/loopback_http.h"
#include "core/llm/prompt_service.h"
#include "core/llm/text_cleanup.h"
#include "core/settings/settings.h"

int main() {
    using Clock = std::chrono::steady_clock;
    constexpr int kCalls = 200;
    const std::string prompt = "少女が桜の木の下で歩いている。\"こんにちは、元気ですか？\"と笑顔で言う <Picture 1>";

    TempProfile profile;
    kltest::StandaloneFakeLlama fake;
    if (!fake.started() || !fake.listening()) {
        std::fprintf(stderr, "the fake llama-server did not start\n");
        return 1;
    }
    const std::string url = kl::llm::loopback_base(fake.port()) + "/v1/chat/completions";
    auto masked = kl::llm::protect_jp_quotes(prompt);
    const std::string body =
        nlohmann::json{{"messages",
                        {{{"role", "system"}, {"content", kl::settings::kDefaultTranslatePrompt}},
                         {{"role", "user"}, {"content", masked.text}}}},
                       {"temperature", 0.1},
                       {"max_tokens", 1024}}
            .dump();
    kl::llm::TranslateConfig cfg;
    cfg.port = fake.port();

    // The translation writes its log lines to standard error: keep them out of the figures' way.
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    for (int i = 0; i < 20; ++i) (void)kl::llm::translate_prompt(prompt, nullptr, cfg);  // warm-up

    double bare = 0, full = 0;
    int failures = 0;
    for (int round = 0; round < 2; ++round) {  // interleaved halves even out drifts of the machine
        auto t0 = Clock::now();
        for (int i = 0; i < kCalls / 2; ++i) failures += !kl::llm::http_exchange(url, body, std::chrono::seconds(45)).ok();
        auto t1 = Clock::now();
        for (int i = 0; i < kCalls / 2; ++i) failures += !kl::llm::translate_prompt(prompt, nullptr, cfg).ok();
        auto t2 = Clock::now();
        bare += std::chrono::duration<double, std::milli>(t1 - t0).count();
        full += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    bare /= kCalls;
    full /= kCalls;
    std::printf("translation: %.3f ms per call, bare request to the same server: %.3f ms, own cost: %.3f ms "
                "(goal < 5 ms)%s\n",
                full, bare, full - bare, failures ? " -- some calls failed" : "");
    return failures || full - bare >= 5.0 ? 1 : 0;
}
