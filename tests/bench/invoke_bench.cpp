// The round trip of a page's call to a trivial command and back, on the GTK backend: an embedded
// page awaits 1,000 calls one after the other. The native side times the gap between one call's
// arrival and the next, which is one whole round trip (the reply into the page, the next call
// out of it), on a monotonic clock; it prints the median and the 99th percentile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "shellkit/app.hpp"
#include "test_pages.hpp"

namespace {

using shellkit::testing::brotli;

constexpr int kCalls = 1000;


}  // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    const std::string page =
        "<!doctype html><html><head><title>bench</title><script src=\"/bench.js\"></script>"
        "</head><body></body></html>";
    const std::string script =
        "addEventListener('load', async () => {\n"
        "  for (let i = 0; i <= " +
        std::to_string(kCalls) +
        "; ++i)\n"
        "    await __SHELLKIT__.core.invoke('noop', { i });\n"
        "  await __SHELLKIT__.core.invoke('done', {});\n"
        "});";
    const auto page_bytes = brotli(page);
    const auto script_bytes = brotli(script);
    std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);

    shellkit::Context context;
    context.identity = {"Quenmar", {0, 1, 0, "", ""}, "com.vorlane.shell.bench"};
    context.global_script_api = true;
    context.security.csp = "default-src 'self'";
    context.assets = {{"/index.html", "text/html", page_bytes},
                      {"/bench.js", "text/javascript", script_bytes}};
    context.default_window_icon = {32, 32, icon};
    for (const char* command : {"noop", "done"})
        context.commands[command] = {shellkit::Grant{"", true, {"bench"}, {}}};

    std::vector<double> gaps;
    std::optional<Clock::time_point> last;
    shellkit::Builder builder;
    builder.web_data(shellkit::WebData::InMemory);
    builder.on_command(
        [&](shellkit::App& app, const shellkit::Invocation& call, shellkit::Reply reply) {
            auto now = Clock::now();
            if (last)
                gaps.push_back(std::chrono::duration<double, std::milli>(now - *last).count());
            last = now;
            reply(nullptr);
            if (call.command == "done") app.exit(0);
        });
    builder.on_setup([](shellkit::App& app) -> shellkit::Result<> {
        shellkit::WindowOptions options;
        options.label = "bench";
        options.title = "bench";
        options.content = shellkit::EmbeddedPage{"index.html"};
        SK_TRY(app.create_window(options));
        return {};
    });
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "bench: %s\n", app.error().text.c_str());
        return 1;
    }
    if ((*app)->run({}) != 0 || gaps.size() != kCalls + 1) {
        std::fprintf(stderr, "bench: the page did not finish its calls\n");
        return 1;
    }
    gaps.pop_back();  // the gap before "done"
    std::ranges::sort(gaps);
    auto at = [&](double q) { return gaps[static_cast<std::size_t>(q * (gaps.size() - 1))]; };
    std::printf(
        "invoke round trip over %d calls: median %.3f ms, p99 %.3f ms "
        "(goal: under 1 ms and 3 ms)\n",
        kCalls, at(0.5), at(0.99));
    return 0;
}
