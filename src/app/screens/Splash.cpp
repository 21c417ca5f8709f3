/*
 * Runs the start-up check as a small state machine: Checking leads to Failed or Ready, and Retry
 * leads from Failed back to Checking. A retry can come from the button, from the connection coming
 * up, or from a timed routine while the connection lasts. Success sets a flag stored on the
 * device, which Update polls to start the fade and the scene change once.
 */
#include "app/screens/Splash.hpp"

#include <stdexcept>

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "app/PrefsStore.hpp"
#include "engine/Engine.hpp"

namespace valskarn::app {

namespace {
// The flag outlives the start-up screen: it belongs to the device.
struct SplashState {
    bool servicesReady = false;
};

// Entries are matched to languages by position: English, French, Italian, Spanish, German, Korean,
// Russian, Arabic. RetryLabel below uses the same order, so the two tables must change together.
constexpr LocalisedTexts CannotReachServices = {
    "Cannot reach the game services.\nWe will try again when the connection is back.",
    "Impossible de joindre les services du jeu.\nNouvel essai dès le retour de la connexion.",
    "Impossibile raggiungere i servizi di gioco.\nRiproveremo quando la connessione tornerà.",
    "No se puede acceder a los servicios del juego.\nLo intentaremos de nuevo al volver la "
    "conexión.",
    "Die Spieldienste sind nicht erreichbar.\nWir versuchen es erneut, sobald die Verbindung "
    "wieder steht.",
    "게임 서비스에 연결할 수 없습니다.\n연결이 돌아오면 다시 시도합니다.",
    "Не удаётся связаться с игровыми службами.\nПовторим попытку, когда связь восстановится.",
    "تعذر الوصول إلى خدمات اللعبة.\nسنحاول مرة أخرى عند عودة الاتصال."};

constexpr LocalisedTexts RetryLabel = {"Try again",  "Réessayer",        "Riprova",
                                       "Reintentar", "Erneut versuchen", "다시 시도",
                                       "Повторить",  "إعادة المحاولة"};
}  // namespace

std::string_view DependencyStatusName(platform::DependencyStatus status) {
    switch (status) {
        case platform::DependencyStatus::Available:
            return "Available";
        case platform::DependencyStatus::UnavailableOther:
            return "UnavailableOther";
        case platform::DependencyStatus::Unreachable:
            return "Unreachable";
    }
    // Reached for a value outside the enumerators, which a cast can produce.
    return "Unknown";
}

Splash::Splash(engine::Engine& engine, DependencyCheck checkDependencies,
               std::function<void()> initialiseCloudApp, ConnectionWatch watchConnection)
    : Controller(engine),
      checkDependencies_(std::move(checkDependencies)),
      initialiseCloudApp_(std::move(initialiseCloudApp)),
      watchConnection_(std::move(watchConnection)) {
    if (!checkDependencies_) {
        throw std::invalid_argument("The start-up screen needs a dependency check");
    }
}

// No state object exists on the device until a check has succeeded, so a null result means not
// ready.
bool Splash::servicesReady(DeviceContext& device) {
    auto state = device.Get<SplashState>();
    return state && state->servicesReady;
}

void Splash::Start() {
    animatorSplashFade = &Get("SplashPanel");
    errorText_ = Find(ErrorTextName);
    retryButton_ = Find(RetryButtonName);
    if (retryButton_ != nullptr) {
        retryButton_->AddOnClick([this] { Retry(); });
    }
    HideFailure();
    // A connection report arriving during this call finds the state still Checking: it is recorded
    // in connected_, but its Retry does nothing, so no second check starts beside the one below.
    if (watchConnection_) {
        connectionListener_ =
            watchConnection_([this](bool connected) { OnConnectionChanged(connected); });
    }
    checkCloudServices();
}

void Splash::OnDestroy() {
    // The listener captures this, so it must stop before the controller goes away.
    connectionListener_.Stop();
}

void Splash::OnConnectionChanged(bool connected) {
    // A retry follows a change from down to up, not a repeated report: the sequence true, true,
    // false, true gives two calls to Retry.
    const bool cameUp = connected && !connected_;
    connected_ = connected;
    if (cameUp) {
        Retry();
    }
}

void Splash::Retry() {
    // This guard lets the button, the connection listener and the timed routine all call Retry
    // freely without two checks overlapping.
    if (state_ != CheckState::Failed) {
        return;
    }
    HideFailure();
    checkCloudServices();
}

void Splash::ShowFailure() {
    // The state changes before anything is shown, so a press on the retry button is accepted as
    // soon as it appears.
    state_ = CheckState::Failed;
    std::string lang;
    try {
        lang = ReadLanguageCode(*PrefsStore::Instance(Device()));
    } catch (const std::exception&) {
        lang.clear();  // English
    }
    if (errorText_ != nullptr) {
        errorText_->SetText(Localised(lang, CannotReachServices));
        errorText_->SetActive(true);
    }
    if (retryButton_ != nullptr) {
        retryButton_->SetText(Localised(lang, RetryLabel));
        retryButton_->SetActive(true);
    }
    // A non-zero id means the timed routine is still running. Without this test, each failed retry
    // made by that routine would start another one beside it.
    if (connected_ && retryRoutine_ == 0) {
        retryRoutine_ = StartRoutine(RetryWhileConnected());
    }
}

void Splash::HideFailure() {
    if (errorText_ != nullptr) {
        errorText_->SetActive(false);
    }
    if (retryButton_ != nullptr) {
        retryButton_->SetActive(false);
    }
}

// The connection may be up while the services are not answering yet: keep checking now and
// then for as long as the connection stays up.
engine::Routine Splash::RetryWhileConnected() {
    // With the connection up, a failure at 0 s leads to a retry at 3 s and, if that fails quickly,
    // another at 6 s. A check still running at a wake-up is left alone by Retry. When the
    // connection is down at a wake-up the routine ends, and the next report of a connection takes
    // over.
    while (state_ != CheckState::Ready) {
        co_await engine::WaitSeconds(ConnectedRetrySeconds);
        if (!connected_) {
            break;
        }
        Retry();
    }
    // Clearing the id lets a later failure start the routine again.
    retryRoutine_ = 0;
}

void Splash::checkCloudServices() {
    state_ = CheckState::Checking;
    Task<platform::DependencyStatus> check;
    try {
        check = checkDependencies_();
    } catch (...) {
        // A check that throws before returning a task is turned into a faulted task, so both kinds
        // of failure reach onDependenciesChecked.
        check = Task<platform::DependencyStatus>::FromException(std::current_exception());
    }
    ContinueOnMainThread(check, [this](Task<platform::DependencyStatus> done) {
        onDependenciesChecked(std::move(done));
    });
}

void Splash::onDependenciesChecked(Task<platform::DependencyStatus> done) {
    platform::DependencyStatus status;
    try {
        // Result rethrows the task's error, so a faulted check is logged and shown here, apart
        // from a check that completed with a bad status.
        status = done.Result();
    } catch (const std::exception& e) {
        Log().LogError(std::string("Could not check the cloud dependencies: ") + e.what());
        ShowFailure();
        return;
    }
    if (status != platform::DependencyStatus::Available) {
        Log().LogErrorFormat("Could not resolve all cloud dependencies: {0}",
                             DependencyStatusName(status));
        ShowFailure();
        return;
    }
    // Ready closes the way to further retries and ends the timed routine at its next test.
    state_ = CheckState::Ready;
    if (initialiseCloudApp_) {
        initialiseCloudApp_();
    }
    Log().Log("Cloud services are ready");
    // The flag comes last because Update leaves for the next scene once it sees it, and the cloud
    // app must be initialised by then.
    Device()
        .GetOrCreate<SplashState>([] { return std::make_shared<SplashState>(); })
        ->servicesReady = true;
}

void Splash::Update() {
    // The flag belongs to the device, so a later start-up screen on it can begin its fade without
    // waiting for its own check. transitionStarted_ keeps the following frames from starting the
    // routine again.
    if (transitionStarted_ || !servicesReady(Device())) {
        return;
    }
    transitionStarted_ = true;
    Log().Log("Scene loaded");
    StartRoutine(LoadSceneAFterTransition());
}

engine::Routine Splash::LoadSceneAFterTransition() {
    animatorSplashFade->SetFlag("IsSplashFade", true);
    // The scene change waits 1.5 s, leaving the fade that long to play.
    co_await engine::WaitSeconds(FadeSeconds);
    GetEngine().LoadScene("GameCreate");
}

}  // namespace valskarn::app
