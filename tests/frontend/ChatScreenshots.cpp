// Draws the chat panel over the public list with talk from several players (Latin, Arabic and
// Korean names and texts, Arabic with Latin names inside, one long message, one filtered word,
// the player's own message), its report question and the new-message marker, in English,
// Arabic and Korean at 1280 x 720 and 844 x 390, in an offscreen window, and writes each picture
// to a PNG under the build folder for a person to look at.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <filesystem>

#include "ScreenshotKit.hpp"
#include "app/AppControllers.hpp"
#include "app/Localisation.hpp"
#include "chat/ChatOperations.hpp"
#include "chat/panel/ChatHandler.hpp"
#include "engine/Layout.hpp"
#include "frontend/Fonts.hpp"
#include "frontend/QtBackend.hpp"
#include "screens/ScreenControllers.hpp"
#include "support/TestWorld.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;

class ChatScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(prefsDir);
        prefs = std::make_shared<app::PrefsStore>(prefsDir / "preferences.json");
        device.Set(prefs);
        package = std::make_shared<app::LocalisationPackage>(assets / "labels", prefs, "en");
        package->Initialise();
        backend = std::make_unique<QtBackend>(device, assets);
        screens::RegisterScreenControllers(backend->GetEngine().Controllers());
        chat::RegisterChatPanel(backend->GetEngine().Controllers(), screens::PublicListScene);
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->Show();
        ASSERT_NE(backend->Window(), nullptr);
    }
    void TearDown() override {
        labels.reset();
        backend.reset();
        fs::remove_all(prefsDir);
    }

    bool FramesUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 10000) {
                return false;
            }
            backend->StepFrame(0.05);
            device.MainThread().RunUntil([] { return false; }, std::chrono::milliseconds(5));
        }
        backend->StepFrame(0.05);
        return true;
    }
    void Frames(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            backend->StepFrame(0.05);
            device.MainThread().RunPending();
        }
    }
    engine::Element& Get(std::string_view name) {
        return backend->GetEngine().CurrentScene()->Get(name);
    }
    std::size_t Shown() {
        if (backend->GetEngine().CurrentScene() == nullptr) {
            return 0;
        }
        std::size_t shown = 0;
        for (const auto& entry : Get("chatContainer").Children()) {
            shown += entry->ActiveSelf();
        }
        return shown;
    }
    void Say(const std::string& from, const std::string& text) {
        auto& sender = world.AddDevice("sender-" + std::to_string(++senders_));
        world.Await(chat::ChatOperations::GetChatOperations(sender)->SendMessage(
            chat::ChatChannelType::PUBLIC, from, text));
    }
    void Shoot(const std::string& name) {
        SettleQt(500);
        QImage picture = backend->Window()->grabWindow();
        fs::path file =
            ScreenshotDir() / ("valskarn-chat-" + name + "-" + lang_ + "-" + size_ + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
    }

    fs::path prefsDir = ScreenshotDir() / "valskarn-chat-shots-prefs";
    fs::path assets = engine::DefaultAssetsDir();
    testing::TestWorld world;
    DeviceContext& device = world.AddDevice("screens");
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
    std::string size_;
    std::string lang_;
    int senders_ = 0;
};

TEST_F(ChatScreenshots, ThePanelInThreeLanguagesAndTwoSizes) {
    Say("Astrid", "Who is the Seer tonight?");
    Say("ليلى", "مرحبا Astrid، هل أنت مع Bjorn في الجولة الثالثة؟");
    Say("Bjorn", "I trust Ragna, not Loki. And what the fuck was that vote?");
    Say("민준호", "안녕하세요! 오늘 밤 Elder는 누구인가요?");
    Say("Sigrid",
        "A long one: we passed the first battle, the second failed with one vote, and now "
        "the crown goes round again. Keep your eyes on the quiet ones at the table.");
    const std::string own = "I am ready when you are";
    std::size_t received = 5;

    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{844, 390}}) {
        backend->Window()->resize(width, height);
        size_ = std::to_string(width) + "x" + std::to_string(height);
        for (const char* code : {"en", "ar", "ko"}) {
            SCOPED_TRACE(std::string(code) + " " + size_);
            package->SetSelectedLocale(code);
            backend->SetRightToLeft(std::string(code) == "ar");
            lang_ = code;
            backend->GetEngine().LoadScene(screens::PublicListScene);
            // Each round's own message is on the channel for the next.
            ASSERT_TRUE(FramesUntil([&] { return Shown() == received; }));
            Shoot("marker");

            ASSERT_TRUE(Get("chatButton").Click());
            const std::string mine = lang_ == "ar" ? "أنا جاهز، Astrid" : own;
            Get("chatInput").Type(mine);
            ASSERT_TRUE(Get("sendButton").Click());
            ASSERT_TRUE(FramesUntil([&] { return Shown() == received + 1; }));
            ++received;
            Frames(0.5);
            Shoot("panel");
            Get("chatParent/scrollRect").UserScroll(1);
            Frames(0.1);
            Shoot("panel-top");

            Get("chatContainer").Child(1).At("Report").Click();
            Frames(0.1);
            Shoot("report");
            ASSERT_TRUE(Get("ButtonNo").Click());
        }
    }
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
