// The page as the real shell serves it: the composed content security
// policy, its enforcement, and many app:// requests at once.

#include <iostream>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "embed_assets.hpp"
#include "harness.hpp"

namespace tavro::harness {
namespace {

namespace fs = std::filesystem;

// Runs JavaScript inside one live shell window and compares the JSON text that comes back with
// exact expected strings. The fixture starts a virtual display and one shell for the whole suite,
// so the tests share a single page, and the probes that listen for violations remove their
// listeners before they return. The policy and concurrency tests take their expectations from the
// web client directory on disk, hashed afresh on each call, so they follow whatever was last built
// there.
struct WebClientFile {
    std::string key;
    std::string hashSource;
};

// Each key is the file's path relative to the root, with forward slashes and a leading "/", so it
// can be passed to fetch() in the page unchanged.
std::vector<WebClientFile> webClientFiles()
{
    std::vector<WebClientFile> files;
    auto root = embeddedWebClientDir();
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file())
            files.push_back({"/" + fs::relative(item.path(), root).generic_string(),
                             embed::sha256Source(readFile(item.path()))});
    }
    // Directory iteration has no specified order; sorting keeps the list, and any choice made by
    // scanning it, the same from run to run.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return files;
}

// A missing key records a non-fatal failure and yields an empty string, so the calling test
// carries on and still shows its own comparison.
std::string hashOf(const std::vector<WebClientFile>& files, std::string_view key)
{
    for (const auto& file : files) {
        if (file.key == key)
            return file.hashSource;
    }
    ADD_FAILURE() << "the web client has no " << key;
    return {};
}

class ShellPageTest : public ::testing::Test {
protected:
    // The display must exist before the shell that draws on it. Waiting for the window and then
    // the page lets every test call evaluate() at once.
    static void SetUpTestSuite()
    {
        s_display = VirtualDisplay::start().release();
        s_shell = ShellProcess::launch(s_display, {}).release();
        s_shell->waitForWindow();
        s_shell->waitForPage();
    }
    static void TearDownTestSuite()
    {
        // The pointer is still null if the launch threw during set-up, and there is then nothing
        // to close.
        if (s_shell) {
            s_shell->closeWindow();
            s_shell->waitForExit();
        }
        // The shell goes before the display because it was launched against that display.
        delete s_shell;
        delete s_display;
    }

    // Plain pointers that own their objects from set-up to tear-down; the release() calls there
    // hand them over.
    static VirtualDisplay* s_display;
    static ShellProcess* s_shell;
};

VirtualDisplay* ShellPageTest::s_display = nullptr;
ShellProcess* ShellPageTest::s_shell = nullptr;

TEST_F(ShellPageTest, ThePageDocumentCarriesTheComposedPolicy)
{
    auto files = webClientFiles();
    std::string bundleKey;
    // The bundle is found by folder and extension, not by a fixed name. If several scripts match,
    // the last in sorted order is used.
    for (const auto& file : files) {
        if (file.key.starts_with("/assets/") && file.key.ends_with(".js"))
            bundleKey = file.key;
    }
    ASSERT_FALSE(bundleKey.empty()) << "no script bundle under /assets/";

    const std::string origin = TAVRO_FINANCE_ORIGIN;
    // Compared as one exact string, so the order of directives and of the two script hashes
    // matters: /sw.js comes first, then the bundle. The finance origin belongs in default-src and
    // connect-src only.
    const std::string expected = "default-src 'self' " + origin + "; connect-src 'self' " + origin +
                                 "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                                 hashOf(files, "/sw.js") + " " + hashOf(files, bundleKey);

    // The bare origin, the root, a file with query and fragment, and a path without an extension
    // must all give the same document and headers. Addresses starting with "/" resolve against the
    // page's own origin.
    for (const char* address : {"app://localhost", "app://localhost/", "/index.html?x=1#top", "/reports"}) {
        SCOPED_TRACE(address);
        auto answer = s_shell->evaluate(std::string("const r = await fetch(") + jsonQuote(address) +
                                        "); return [r.status, r.headers.get('content-type'), "
                                        "r.headers.get('content-security-policy'), "
                                        "r.headers.get('access-control-allow-origin')];");
        // The policy contains quotes of its own kind and arrives inside JSON, so the expected text
        // is quoted with jsonQuote too.
        EXPECT_EQ(answer, "[200,\"text/html\"," + jsonQuote(expected) + ",\"app://localhost\"]");
    }

    // A script response must carry no policy: headers.get() gives null for an absent header, which
    // appears in the JSON as a bare null.
    auto script = s_shell->evaluate("const r = await fetch(" + jsonQuote(bundleKey) +
                                    "); return [r.status, r.headers.get('content-type'), "
                                    "r.headers.get('content-security-policy')];");
    EXPECT_EQ(script, "[200,\"text/javascript\",null]");
}

TEST_F(ShellPageTest, ThePolicyRefusesOtherOriginsAndAdmitsItsOwnSources)
{
    // Each probe reports whether the policy blocked it (a violation event
    // naming its address) and what the page saw.
    const std::string probe = R"js(
        const violations = [];
        const listener = (event) => violations.push(event.violatedDirective + ' ' + event.blockedURI);
        document.addEventListener('securitypolicyviolation', listener);
        const outcome = async (run) => { try { return await run(); } catch (e) { return 'refused'; } };
        const results = {};
        results.foreignFetch = await outcome(() => fetch('http://127.0.0.1:9/data').then(() => 'answered'));
        results.foreignScript = await new Promise((resolve) => {
            const script = document.createElement('script');
            script.src = 'http://127.0.0.1:9/x.js';
            script.onload = () => resolve('ran');
            script.onerror = () => resolve('refused');
            document.head.appendChild(script);
        });
        const image = (src) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve('loaded');
            img.onerror = () => resolve('refused');
            img.src = src;
        });
        results.dataImage = await image('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7');
        const blob = await (await fetch('/icon-192.png')).blob();
        results.blobImage = await image(URL.createObjectURL(blob));
        results.ownImage = await image('/icon-512.png');
        await new Promise((resolve) => setTimeout(resolve, 200));
        document.removeEventListener('securitypolicyviolation', listener);
        results.violations = violations.sort();
        return ['foreignFetch', 'foreignScript', 'dataImage', 'blobImage', 'ownImage', 'violations']
            .map((key) => [key, results[key]]);
    )js";
    // A refused fetch looks the same whether the policy or the network stopped it, so the
    // violation list is what proves the policy acted. The 200 ms pause lets late events arrive
    // before the listener goes, and sorting removes any dependence on their order.
    auto answer = s_shell->evaluate(probe);
    // The three images cover the data:, blob: and 'self' sources of img-src. The script violation
    // is reported as script-src-elem, the specific directive for script elements, although the
    // policy only spells out script-src.
    EXPECT_EQ(answer, "[[\"foreignFetch\",\"refused\"],[\"foreignScript\",\"refused\"],[\"dataImage\",\"loaded\"],"
                      "[\"blobImage\",\"loaded\"],[\"ownImage\",\"loaded\"],[\"violations\",["
                      "\"connect-src http://127.0.0.1:9/data\",\"script-src-elem http://127.0.0.1:9/x.js\"]]]");
}

TEST_F(ShellPageTest, TheFinanceOriginIsAdmittedForConnections)
{
    const std::string origin = TAVRO_FINANCE_ORIGIN;
    // The empty catch is deliberate: whether a server answers does not matter here, only whether a
    // violation event was raised.
    auto answer = s_shell->evaluate(R"js(
        const violations = [];
        const listener = (event) => violations.push(event.blockedURI);
        document.addEventListener('securitypolicyviolation', listener);
        try { await fetch()js" + jsonQuote(origin + "/api/health") + R"js(, { credentials: 'include' }); } catch (e) {}
        await new Promise((resolve) => setTimeout(resolve, 200));
        document.removeEventListener('securitypolicyviolation', listener);
        return violations;
    )js");
    EXPECT_EQ(answer, "[]") << "the finance origin must pass the policy";
}

// The desktop client offers no push: the web client's push enrolment needs a
// service worker, the Push API and notifications, and the page inside the
// shell lacks at least one, so "Enable notifications" ends with "Error: Web
// Push is not supported on this browser." (what the deployment guide says).
TEST_F(ShellPageTest, ThePageHasNoWebPush)
{
    auto answer = s_shell->evaluate(R"js(
        const supported = 'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window;
        return { supported, serviceWorker: 'serviceWorker' in navigator, push: 'PushManager' in window,
                 notification: 'Notification' in window };
    )js");
    // Printed even on success, so the log shows which of the three facilities are absent.
    std::cout << "push facilities in the shell's page: " << answer << "\n";
    // Only the combined flag is searched for, leaving the individual ones free to differ between
    // engine builds.
    EXPECT_NE(answer.find("\"supported\":false"), std::string::npos) << answer;
}

// Without a GPU the shell draws without the engine's compositor; WebGL and
// Web Audio must still work.
TEST_F(ShellPageTest, WebGlDrawsAndWebAudioRuns)
{
    // The pixel is read in the same task as the clear, before the browser may discard the drawing
    // buffer. The offline audio context renders into memory, so no sound device is needed.
    auto answer = s_shell->evaluate(R"js(
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 4;
        const gl = canvas.getContext('webgl');
        if (!gl) return 'no WebGL context';
        gl.clearColor(1, 0.5, 0, 1);
        gl.clear(gl.COLOR_BUFFER_BIT);
        const pixel = new Uint8Array(4);
        gl.readPixels(1, 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
        const audio = new OfflineAudioContext(1, 128, 44100);
        const source = audio.createConstantSource();
        source.offset.value = 0.25;
        source.connect(audio.destination);
        source.start();
        const rendered = await audio.startRendering();
        return [Array.from(pixel), rendered.getChannelData(0)[64]];
    )js");
    // Green is 0.5 × 255 = 127.5, expected as 128. Sample 64 lies midway through the 128 rendered
    // frames, and 0.25 is exact in a 32-bit float, so it prints without rounding noise.
    EXPECT_EQ(answer, "[[255,128,0,255],0.25]");
}

TEST_F(ShellPageTest, TwoHundredConcurrentRequestsAllComeBackWholeAndCorrect)
{
    auto files = webClientFiles();
    // Several different files are needed for a body delivered to the wrong request to show up as a
    // hash mismatch.
    ASSERT_GE(files.size(), 4u);
    std::string expected = "{";
    for (const auto& file : files) {
        // The text starts as "{" with length 1, so a greater length means an entry is already
        // there and a comma is due.
        if (expected.size() > 1)
            expected += ",";
        expected += jsonQuote(file.key) + ":" + jsonQuote(file.hashSource);
    }
    expected += "}";

    // All 200 fetches are started before any is awaited, cycling through the keys: with 4 files,
    // each would be requested 50 times. The digest is rebuilt in the quoted 'sha256-…' form to
    // match hashSource, and crypto.subtle exists only if the page counts as a secure context.
    auto answer = s_shell->evaluate("const expected = " + expected + R"js(;
        const keys = Object.keys(expected);
        const digest = async (buffer) => {
            const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));
            let text = '';
            for (const b of bytes) text += String.fromCharCode(b);
            return "'sha256-" + btoa(text) + "'";
        };
        const requests = [];
        for (let i = 0; i < 200; i++) {
            const key = keys[i % keys.length];
            requests.push(fetch(key).then(async (r) => [key, r.status, await digest(await r.arrayBuffer())]));
        }
        const results = await Promise.all(requests);
        const wrong = results.filter(([key, status, hash]) => status !== 200 || hash !== expected[key]);
        return [results.length, wrong.map(([key, status]) => key + ' ' + status)];
    )js");
    // Promise.all rejects if any fetch fails, so reaching 200 means every request completed; a
    // wrong status or body would be listed by key and status.
    EXPECT_EQ(answer, "[200,[]]");
}

} // namespace
} // namespace tavro::harness
