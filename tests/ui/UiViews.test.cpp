// The panel, the settings window and the pairing question, drawn by the real QML engine on the
// test run's X display over a real app model: signed in to ombrel-cloud on loopback, with the
// test session's Secret Service, real settings and paired-device files, and virtual time. The
// session host is a recorder behind the model's seam, so a test decides who is connected; the
// account devices' list answers when the test says. Every check reads what a person reads: the
// visible texts and accessible names of the item tree.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "Tovrand/App/AppModel.h"
#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"
#include "Tovrand/App/Testing/RecordingHost.h"
#include "Tovrand/App/Testing/SettablePermissions.h"
#include "Tovrand/SignIn/UrlOpener.h"
#include "Tovrand/System/Testing/ManualLockSignals.h"
#include "Tovrand/UI/DialogApprovalPrompt.h"
#include "Tovrand/UI/UiImageProvider.h"
#include "Tovrand/UI/UiRoot.h"
#include "Tovrand/UI/ViewText.h"
#include "TovrandKit/Identity/IdentityStore.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"
#include "TovrandKit/Stores/KeychainTokenStore.h"
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"
#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// The browser: remembers the page it was asked to show.
class RecordingOpener final : public UrlOpener {
 public:
  // Keeps a reference, not a copy: the sign-in session owns the opener, so the pages go into a
  // vector of the fixture that a test can still read. That vector has to outlive the opener.
  explicit RecordingOpener(std::vector<std::string>& opened) : opened_(opened) {}
  // Answers true, as if a browser had opened, so the sign-in goes on to wait for its callback,
  // which the test then delivers by hand.
  bool open(const std::string& url) override {
    opened_.push_back(url);
    return true;
  }

 private:
  std::vector<std::string>& opened_;
};

// Grants every hold with the same id and ignores releases, so the keep-awake switches can be
// turned without touching the real display's sleep.
class NoSleepBlocker final : public DisplaySleepBlocker {
 public:
  std::optional<std::uint32_t> hold(const std::string&) override { return 1; }
  void release(std::uint32_t) override {}
};

// The accessible name a QML item was given, if any.
QString accessibleName(const QQuickItem* item) {
  // Qt Quick keeps the values of `Accessible.*` in an attached object that is a QObject child of
  // the item, so this walks children(), not childItems(). The attached type belongs to Qt's
  // private headers, hence the match by class name.
  for (auto* child : item->children()) {
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) {
      return child->property("name").toString();
    }
  }
  return {};
}

// Appends the item and then its descendants depth first, so a parent always comes before its
// children. An item's opacity() is its own value, not the product with its ancestors', so a
// transparent ancestor has to end the walk here for its whole subtree to count as unseen. Size,
// clipping and overlap are not looked at: an item scrolled out of view is still collected.
void collect(QQuickItem* item, std::vector<QQuickItem*>& out) {
  if (!item || !item->isVisible() || item->opacity() <= 0) return;
  out.push_back(item);
  for (auto* child : item->childItems()) collect(child, out);
}

// The visible items whose text or accessible name is `text`.
std::vector<QQuickItem*> reading(QQuickWindow* window, const QString& text) {
  std::vector<QQuickItem*> items;
  // A missing or hidden window reads as empty instead of failing. A check that some text is absent
  // therefore also holds while the window is closed; show the window first and expect something in
  // it.
  if (!window || !window->isVisible()) return items;
  collect(window->contentItem(), items);
  std::erase_if(items, [&](QQuickItem* item) {
    // An item without a `text` property gives an invalid QVariant, which the type check rejects
    // before any conversion. The comparison is with the whole text, so "Online" does not match
    // "Keep Mac awake while online"; use mentions() for a part.
    auto own = item->property("text");
    bool matches = own.typeId() == QMetaType::QString && own.toString() == text;
    // An item without an accessible name gives an empty string here, so searching for an empty
    // text would match nearly everything. Pass a text that is not empty.
    return !matches && accessibleName(item) != text;
  });
  return items;
}

// The visible item of the window with this object name, if any.
QQuickItem* named(QQuickWindow* window, const QString& objectName) {
  std::vector<QQuickItem*> items;
  if (window && window->isVisible()) collect(window->contentItem(), items);
  // With several items of the same object name, the first in collect()'s order wins, which is the
  // outermost.
  auto found = std::ranges::find(items, objectName, &QQuickItem::objectName);
  return found == items.end() ? nullptr : *found;
}

bool shows(QQuickWindow* window, const QString& text) {
  return !reading(window, text).empty();
}

// Whether a visible text of the window contains `part`.
bool mentions(QQuickWindow* window, const QString& part) {
  std::vector<QQuickItem*> items;
  if (window && window->isVisible()) collect(window->contentItem(), items);
  // Looks at `text` properties alone, unlike reading(), so a part of an accessible name is not
  // found here.
  return std::ranges::any_of(items, [&](QQuickItem* item) {
    auto text = item->property("text");
    return text.typeId() == QMetaType::QString && text.toString().contains(part);
  });
}

// Holds what one test needs, from its own server process to its scratch folder. SetUp() prepares
// the server and the settings but builds no app: a test first stores the peers or tokens it wants
// found, then calls start() or startOnline(), which create the model and the views over them.
// Virtual time moves when a test advances queue_, while the server, the sockets and Qt run in real
// time.
class UiViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two come first because a skip leaves SetUp() at once, before a server process is
    // started. GoogleTest still calls TearDown() then, so cloud_ can be null there.
    OMBREL_NEEDS_DISPLAY();
    OMBREL_NEEDS_SESSION_BUS();
    ASSERT_TRUE(SecretServiceStore::isAvailable()) << "the session bus has no Secret Service";
    cloud_ = CloudProcess::start();
    // Filled in before start(), which hands this same object to the model, so that the model finds
    // the loopback server's address from its first read.
    settings_ = std::make_shared<UserSettings>(folder_ / "settings.json");
    settings_->set(UserSettings::kServerURL, cloud_->url());
    settings_->set(UserSettings::kIceLoopbackOnly, true);
  }

  void TearDown() override {
    // The server's log is worth reading after a failure alone; cloud_ is null when the test was
    // skipped before the server started.
    if (HasFailure() && cloud_) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    // The views are built on the model, so they go first. Tasks and events left behind by either
    // are then run while the queue, the recorders and the scratch folder still exist, since
    // callbacks given to the model and the views point into this fixture.
    ui_.reset();
    model_.reset();
    queue_.runUntilIdle();
    QCoreApplication::processEvents();
    // The session's Secret Service keeps items after the process ends, so they are removed by
    // hand. The service names are unique to the test, so nobody else's items are touched.
    secrets_->remove(identityService_, "default");
    secrets_->remove(tokenService_, "default");
    std::filesystem::remove_all(folder_);
  }

  // Builds a fresh set for one AppModel. The parts a test steers or inspects later (settings,
  // permissions, host, prompt) are shared with the fixture; the others belong to the model.
  AppModel::Dependencies dependencies() {
    AppModel::Dependencies d;
    d.queue = &queue_;
    d.settings = settings_;
    d.http = http_;
    d.tokenService = tokenService_;
    // A new object over the file that storePeers() writes, which is why a test stores its peers
    // before it calls start().
    d.pairedPeers = std::make_shared<PairedPeers>(folder_ / "paired-peers.json");
    d.macName = [] { return std::string("Test Mac"); };
    d.lockSignals = [] { return std::make_unique<ManualLockSignals>(); };
    d.sleepBlocker = std::make_unique<NoSleepBlocker>();
    // The autostart entry goes to a config folder inside the scratch folder, so turning "Open
    // Ombrel at login" on in a test leaves the real session's autostart alone.
    d.loginItem = std::make_shared<XdgAutostartLoginItem>(folder_ / "config",
                                                          std::vector<std::string>{"ombrel"});
    d.permissions = permissions_;
    // Ignores the client, the lock monitor and the options and hands out the fixture's one
    // recorder each time. A test can so set sessions on host_ and read what the model ended, even
    // if the model makes its host more than once.
    d.makeHost = [this](std::shared_ptr<APIClient>, LockMonitor&, AppModel::HostOptions) {
      return host_;
    };
    d.approvalPrompt = prompt_;
    // A constant instead of a random factor, so that anything timed with it comes out the same in
    // every run.
    d.jitter = [] { return 1.0; };
    return d;
  }

  DeviceIdentity macIdentity() {
    // Creates the identity on the first call and finds it again later under the same service name.
    // start() loads from that name too, so the device signed in by signInMac() and the model's
    // device have one id.
    auto identity = IdentityStore(identityService_, true, secrets_).loadOrCreate();
    EXPECT_TRUE(identity) << identity.error().text();
    return *identity;
  }

  // Leaves tokens of "a@test" for the model's identity in its keychain item.
  void signInMac() {
    auto mac = macIdentity();
    auto store = std::make_shared<KeychainTokenStore>(tokenService_, secrets_);
    // A client of its own, separate from the model's, that saves its tokens under tokenService_.
    // Nothing is handed to the model directly: start() finds the tokens in the store, as the app
    // does after a restart, so this has to run before it.
    auto api = APIClient::create(ServerConfig{cloud_->url()}, store, http_, queue_);
    std::optional<APIClient::Result<Tokens>> result;
    api->devSignIn("a@test", mac.deviceInfo("Test Mac", DeviceKind::mac),
                   [&](auto r) { result = std::move(r); });
    // The callback writes to the local `result` and arrives through the queue, so the queue has to
    // run until the answer is there.
    ASSERT_TRUE(queue_.waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result) << toString(result->error());
  }

  void start() {
    // Whether the model starts signed in depends on what the two service names hold by now: tokens
    // after signInMac(), none otherwise. Both names must match those used there.
    model_ =
        AppModel::create(dependencies(), KeychainStartup::load({.secrets = secrets_,
                                                                .choice = {},
                                                                .identityService = identityService_,
                                                                .tokenService = tokenService_}));
    UiRoot::Options options;
    options.openUrl = [](const std::string&) { return true; };
    // Every sign-in gets a new session and a new opener, but all of them record into
    // browserPages_, so its size tells how many pages were opened in the test.
    options.makeSignIn = [this] {
      return std::make_unique<AppleWebSignInSession>(
          queue_, std::make_unique<RecordingOpener>(browserPages_));
    };
    // Keeps the completion without calling it, so the section stays in its loading state until
    // answerLoads() is called. A non-empty loads_ is also how a test sees that the view has asked
    // for its list.
    options.loadAccountDevices = [this](APIClient::Completion<std::vector<AccountDevice>> done) {
      loads_.push_back(std::move(done));
    };
    // Records the id with the completion and answers nothing. The test decides when the removal
    // ends and how, even after the window that asked for it was closed.
    options.removeAccountDevice = [this](std::string id,
                                         std::function<void(std::expected<void, APIError>)> done) {
      removals_.emplace_back(std::move(id), std::move(done));
    };
    ui_ = std::make_unique<UiRoot>(queue_, model_, prompt_, options);
    pump();
  }

  void startOnline() {
    signInMac();
    start();
    // Going online takes a round trip to the server process, which pump() would not wait for.
    ASSERT_TRUE(until([&] { return model_->signalingState().value() == SignalingState::online; }));
  }

  // Runs the model's due tasks and Qt's events until `done` holds or 10 s of real time pass.
  bool until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // Runs what is due at the present virtual time without advancing it, so a countdown or an
      // expiry does not move on while a test waits here.
      queue_.runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      // Checked after both loops have run and before the deadline is, so a condition that comes
      // true in the last round still counts. The short sleep below leaves the processor to the
      // server between rounds.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Hands control back and forth because a task of the model can cause Qt events and an event can
  // post a new task; five rounds let such a chain run out. It does not wait for the server, so use
  // until() for anything that needs an answer from there.
  void pump() {
    for (int i = 0; i < 5; ++i) {
      queue_.runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  QQuickWindow* panel() {
    // Shows the panel only when it is hidden, so a test can call panel() again just to get the
    // window and bring it up to date.
    if (!ui_->panelVisible()) ui_->showPanel(QPoint(900, 30));
    pump();
    return ui_->panelWindow();
  }
  QQuickWindow* settingsWindow() {
    ui_->showSettings();
    pump();
    return ui_->settingsWindow();
  }

  // Leaves a picture of the window for a person to look at.
  void screenshot(QQuickWindow* window, const std::string& name) {
    // A null window ends the function here, before it is grabbed.
    ASSERT_NE(window, nullptr);
    QDir().mkpath(OMBREL_UI_ARTIFACTS);
    // Switches slide to their new place; the picture shows where they stop. Nothing is checked
    // against this wait.
    auto settled = std::chrono::steady_clock::now() + 500ms;
    // Animations run on real time, not on the queue's virtual time, so advancing the queue would
    // not finish them.
    while (std::chrono::steady_clock::now() < settled) {
      pump();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    auto image = window->grabWindow();
    ASSERT_FALSE(image.isNull()) << name;
    auto path = QStringLiteral(OMBREL_UI_ARTIFACTS "/%1.png").arg(QString::fromStdString(name));
    EXPECT_TRUE(image.save(path)) << path.toStdString();
  }

  // Presses a visible button (or row) that reads `text`.
  void press(QQuickWindow* window, const QString& text) {
    auto items = reading(window, text);
    ASSERT_FALSE(items.empty()) << "nothing reads " << text.toStdString();
    // Parents come before children in collect()'s order, so for a button whose inner label reads
    // the same, this is the button and not its label.
    auto* item = items.front();
    // Emits the item's own signal instead of sending a mouse event, and prefers `activated` where
    // the type has it. Neither the position nor `enabled` plays a part, so a disabled button would
    // react as well; check `enabled` with propertyOf(). click() goes through real mouse events.
    if (item->metaObject()->indexOfSignal("activated()") >= 0) {
      QMetaObject::invokeMethod(item, "activated");
    } else {
      QMetaObject::invokeMethod(item, "clicked");
    }
    pump();
  }

  // The first visible item reading `text`, and a property of it.
  QVariant propertyOf(QQuickWindow* window, const QString& text, const char* name) {
    auto items = reading(window, text);
    // With no such item or property the result is an invalid QVariant, which equals neither
    // QVariant(true) nor QVariant(false). Comparing with one of them therefore fails when the item
    // is missing.
    return items.empty() ? QVariant() : items.front()->property(name);
  }

  PairedPeer peer(std::string id, std::string name, DeviceKind kind) {
    // Paired two days before the queue's virtual now, not the machine's clock, so the age stays
    // the same however long the test runs.
    return PairedPeer{std::move(id), std::move(name), kind, "", queue_.wallNow() - 48h};
  }
  void storePeers(const std::vector<PairedPeer>& peers) {
    PairedPeers store(folder_ / "paired-peers.json");
    for (const auto& p : peers) store.upsert(p);
  }

  void answerLoads(const std::expected<std::vector<AccountDevice>, APIError>& result) {
    // Takes the list out before calling anything: a completion may make the view load again, and
    // that new request must neither disturb this loop nor be answered by it. It waits in loads_
    // for the next call. Every load pending now gets the same answer.
    auto loads = std::exchange(loads_, {});
    for (auto& done : loads) done(result);
    pump();
  }

  std::unique_ptr<CloudProcess> cloud_;
  // The queue shared by the model, the views, the sign-in session and the test's own clients. It
  // is declared before model_ and ui_, so it would outlive them even without the resets in
  // TearDown().
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> http_ = HttpSession::create();
  std::filesystem::path folder_ = makeScratchFolder("ui-views");
  std::shared_ptr<UserSettings> settings_;
  std::shared_ptr<SecretStore> secrets_ = std::make_shared<SecretServiceStore>();
  // A name of its own for each test, so that tests sharing one Secret Service do not find each
  // other's identity or tokens.
  std::string identityService_ = testing::uniqueService("com.ombrel.identity.test");
  std::string tokenService_ = testing::uniqueService("com.ombrel.tokens.test");
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<SettablePermissions> permissions_ = std::make_shared<SettablePermissions>();
  std::shared_ptr<DialogApprovalPrompt> prompt_ = std::make_shared<DialogApprovalPrompt>();
  std::shared_ptr<AppModel> model_;
  std::unique_ptr<UiRoot> ui_;
  std::vector<std::string> browserPages_;
  // Requests of the views that wait for the test's answer. Both lists have to be emptied before a
  // test waits for a new request, or the old entry would end the wait at once.
  std::vector<APIClient::Completion<std::vector<AccountDevice>>> loads_;
  std::vector<std::pair<std::string, std::function<void(std::expected<void, APIError>)>>> removals_;
};

TEST_F(UiViewsTest, SignedOutOffersSignInAndNothingThatNeedsAnAccount) {
  start();
  auto* window = panel();
  screenshot(window, "panel-signed-out");
  EXPECT_TRUE(shows(window, "Sign in to make this Mac reachable."));
  for (auto text : {"Sign In\u2026", "Ombrel Settings\u2026", "Quit Ombrel"}) {
    EXPECT_TRUE(shows(window, QString::fromUtf8(text))) << text;
  }
  // The texts found above prove that the window is open, so their absence here means something.
  for (auto text : {"Online", "Devices", "Pair a Device\u2026", "Keep Mac Awake", "Go Offline",
                    "Allow Screen Recording\u2026"}) {
    EXPECT_FALSE(shows(window, QString::fromUtf8(text))) << text;
  }

  auto* settings = settingsWindow();
  screenshot(settings, "settings-signed-out");
  EXPECT_TRUE(shows(settings, "Sign in with Apple"));
  EXPECT_TRUE(shows(settings, "Reach this Mac from your iPhone or iPad, wherever you are."));
  EXPECT_FALSE(shows(settings, "Sign Out\u2026"));
}

TEST_F(UiViewsTest, PausedSaysNobodyCanConnectAndOffersNoPairingOrGoingOffline) {
  startOnline();
  model_->setPaused(true);
  auto* window = panel();
  ASSERT_TRUE(until([&] { return shows(window, "Offline. Nobody can connect."); }));
  screenshot(window, "panel-paused");
  // The switch keeps its title "Online" while paused and is merely unchecked, and "Pair a Device…"
  // stays visible but disabled. "Go Offline", by contrast, is gone.
  EXPECT_EQ(propertyOf(window, "Online", "checked"), QVariant(false));
  EXPECT_EQ(propertyOf(window, "Pair a Device\u2026", "enabled"), QVariant(false));
  EXPECT_FALSE(shows(window, "Go Offline"));

  auto* settings = settingsWindow();
  screenshot(settings, "settings-paused");
  EXPECT_EQ(propertyOf(settings, "Show Code\u2026", "enabled"), QVariant(false));
  EXPECT_EQ(propertyOf(settings, "Online", "checked"), QVariant(false));

  // The panel's switch turns the host back on.
  window = panel();
  auto switches = reading(window, "Online");
  ASSERT_FALSE(switches.empty());
  // Does by hand what a user's turn of the switch does: the new value first, then the `toggled`
  // signal that reports it. Setting the property alone would not tell the view that a user acted.
  switches.front()->setProperty("checked", true);
  QMetaObject::invokeMethod(switches.front(), "toggled");
  EXPECT_TRUE(until([&] { return !model_->paused().value(); }));
}

TEST_F(UiViewsTest, AConnectedPhoneShowsAsConnectedAndOtherDevicesByPresence) {
  auto phone = peer("phone-1", "Anna\u2019s iPhone", DeviceKind::phone);
  // This device has to sign in and open a socket under its own id, so it gets a real identity. The
  // other two exist only in the stored list and can have made-up ids.
  auto tablet = DeviceIdentity::makeEphemeral().value();
  auto ipad = peer(tablet.id(), "Kitchen iPad", DeviceKind::tablet);
  auto away = peer("ipad-2", "Old iPad", DeviceKind::tablet);
  storePeers({phone, ipad, away});
  startOnline();
  // The tablet is online on the account's signaling, without a session.
  auto token = signIn(*cloud_, "a@test", tablet.id(), "tablet").accessToken;
  SocketClient socket(queue_, http_);
  socket.open(cloud_->url(), tablet.id(), token);
  // Presence reaches the model through the server, so this waits for it before the rows are read.
  ASSERT_TRUE(until([&] { return model_->onlineDevices().value().contains(tablet.id()); }));

  // Two steps, since the panel already says "Connected" while the session is still being set up;
  // "Using this Mac" needs the connected state.
  host_->setSession(phone, PeerState::connecting);
  auto* window = panel();
  ASSERT_TRUE(until([&] { return shows(window, "Connected"); }));
  EXPECT_TRUE(shows(window, "Connecting\u2026"));
  host_->setSession(phone, PeerState::connected);
  ASSERT_TRUE(until([&] { return shows(window, "Using this Mac"); }));
  screenshot(window, "panel-connected");
  EXPECT_TRUE(shows(window, "Disconnect and Go Offline"));
  EXPECT_TRUE(shows(window, "Disconnect"));
  EXPECT_TRUE(shows(window, "Your devices can reach this Mac."));
  EXPECT_EQ(propertyOf(window, "Online", "checked"), QVariant(true));
  for (auto [name, status] : {std::pair{"Kitchen iPad", "Online"}, {"Old iPad", "Offline"}}) {
    EXPECT_TRUE(shows(window, QString::fromUtf8(name))) << name;
    EXPECT_TRUE(shows(window, QString::fromUtf8(status))) << status;
  }

  auto* settings = settingsWindow();
  screenshot(settings, "settings-connected");
  EXPECT_TRUE(shows(settings, "Using this Mac now"));
  EXPECT_TRUE(shows(settings, "Online"));
  // Formats the date with the view's own function, so the expectation holds in any locale and time
  // zone.
  EXPECT_TRUE(shows(settings,
                    QString::fromStdString("Paired " + ViewText::abbreviatedDate(away.pairedAt))));

  press(settings, "Disconnect");
  // The recorder notes each session the model ends, so this shows that one press ended exactly
  // one, and for the user's reason.
  ASSERT_EQ(host_->ended.size(), 1u);
  EXPECT_EQ(host_->ended.front(), EndReason::userEnded);
}

// One switch and the model value behind it. The cases are made when the tests are registered,
// before any model exists, so `read` is a plain function that is given the model later; lambdas
// without captures convert to it.
struct SwitchCase {
  // Becomes the last part of the test's name, so it has to be unique in the suite and made of
  // letters, digits or underscores.
  const char* name;
  bool inPanel;
  const char* label;
  bool (*read)(AppModel& model);
};

class UiSwitchesTest : public UiViewsTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(UiSwitchesTest, ASwitchShowsTheModelsValueAndTurningItChangesTheModel) {
  const auto& c = GetParam();
  startOnline();
  auto* window = c.inPanel ? panel() : settingsWindow();
  // The switch, not its title beside it.
  auto items = reading(window, QString::fromUtf8(c.label));
  std::erase_if(items, [](QQuickItem* item) { return !item->property("checked").isValid(); });
  ASSERT_FALSE(items.empty()) << c.label;
  auto* control = items.front();
  // Reads the starting value instead of assuming one, so the case works from either side: a switch
  // that starts on is turned off, one that starts off is turned on.
  bool before = c.read(*model_);
  EXPECT_EQ(control->property("checked"), QVariant(before));
  control->setProperty("checked", !before);
  QMetaObject::invokeMethod(control, "toggled");
  ASSERT_TRUE(until([&] { return c.read(*model_) == !before; }));
  // Checked again after the model has changed, to see that the view did not set the switch back.
  EXPECT_EQ(control->property("checked"), QVariant(!before));
}

// The "Online" case reads the opposite of paused(): with paused false the switch is on, and
// turning it off has to make paused true. The other cases read their value directly.
INSTANTIATE_TEST_SUITE_P(
    Switches, UiSwitchesTest,
    ::testing::Values(SwitchCase{"PanelKeepAwake", true, "Keep Mac Awake",
                                 [](AppModel& m) { return m.stayAwake().value(); }},
                      SwitchCase{"PanelOnline", true, "Online",
                                 [](AppModel& m) { return !m.paused().value(); }},
                      SwitchCase{"SettingsKeepAwake", false, "Keep Mac awake while online",
                                 [](AppModel& m) { return m.stayAwake().value(); }},
                      SwitchCase{"SettingsLaunchAtLogin", false, "Open Ombrel at login",
                                 [](AppModel& m) { return m.launchAtLogin().value(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A person's click: a press and a release at the middle of the item.
void click(QQuickWindow* window, QQuickItem* item) {
  // Scene coordinates are the window's own, so the mapped centre can be used as the event's
  // position: an item of 40 by 20 whose corner is at (100, 50) is clicked at (120, 60). `global`
  // is the same point on the screen.
  auto point = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  auto global = window->mapToGlobal(point);
  // The last two button arguments are the button that changed and those held after the event: left
  // and left for the press, left and none for the release. sendEvent() delivers at once, so events
  // on the stack are fine.
  QMouseEvent press(QEvent::MouseButtonPress, point, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, point, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
}

TEST_F(UiViewsTest, AnOnlineSwitchTheUserTurnedStillFollowsTheModel) {
  startOnline();
  auto* window = panel();
  auto switches = reading(window, "Online");
  ASSERT_FALSE(switches.empty());
  // A real click, not a set property, so that the control changes `checked` by itself. What
  // matters comes after it: a value coming from the model must still reach a switch that has
  // changed itself.
  click(window, switches.front());
  ASSERT_TRUE(until([&] { return model_->paused().value(); }));
  EXPECT_EQ(switches.front()->property("checked"), QVariant(false));
  // The hot key, or the settings window, resumes.
  model_->setPaused(false);
  pump();
  EXPECT_EQ(switches.front()->property("checked"), QVariant(true));
}

// One way the browser can come back, and what the settings window should show for it.
struct SignInCase {
  const char* name;
  // What the browser's callback carries besides the state, for the nonce digest it was sent.
  std::string (*rest)(const CloudProcess& cloud, const std::string& nonceDigest);
  // Null when no failure should be shown, which is so for a sign-in that worked and also for one
  // the user cancelled.
  const char* error;
  bool signedIn;
};

class UiSignInTest : public UiViewsTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(UiSignInTest, TheBrowsersAnswerSignsInOrSaysWhyNot) {
  const auto& c = GetParam();
  start();
  auto* settings = settingsWindow();
  press(settings, "Sign in with Apple");
  ASSERT_EQ(browserPages_.size(), 1u);
  // Reads from the page's address what the browser would carry along. The state has to come back
  // unchanged in the callback, and the nonce goes into the identity token the test makes.
  auto query = QUrlQuery(QUrl(QString::fromStdString(browserPages_.front())).query());
  auto state = query.queryItemValue("state").toStdString();
  auto nonce = query.queryItemValue("nonce").toStdString();
  ASSERT_FALSE(state.empty());
  // True here means that the callback was accepted as belonging to the running sign-in, not that
  // the sign-in worked; the error cases expect it too. `rest` starts with "&", so the address ends
  // like "?state=…&error=invalid_request".
  EXPECT_TRUE(
      ui_->deliverSignInCallback("ombrel-mac://auth?state=" + state + c.rest(*cloud_, nonce)));
  // A token still has to go to the server, so this branch waits with until(). The error answers
  // are settled within the app, and pump() is enough for them.
  if (c.signedIn) {
    ASSERT_TRUE(until([&] { return shows(settings, "Sign Out\u2026"); }));
    screenshot(settings, std::string("settings-signed-in"));
    return;
  }
  pump();
  screenshot(settings, std::string("settings-sign-in-") + c.name);
  // Compares both ways: with an expected error the sentence must be there, and after a cancelled
  // sign-in it must not.
  EXPECT_EQ(mentions(settings, "Sign in with Apple didn\u2019t finish"), c.error != nullptr);
  if (c.error) {
    EXPECT_TRUE(shows(settings, QString::fromUtf8(c.error)));
  }
  EXPECT_TRUE(shows(settings, "Sign in with Apple"));
}

// The model owns the sign-in view's failure: a sign-in that succeeds another way (`ombrel ctl`,
// which calls the model) takes it away.
TEST_F(UiViewsTest, ASignInThroughTheModelClearsTheFailureTheSignInViewShowed) {
  start();
  auto* settings = settingsWindow();
  press(settings, "Sign in with Apple");
  ASSERT_EQ(browserPages_.size(), 1u);
  auto query = QUrlQuery(QUrl(QString::fromStdString(browserPages_.front())).query());
  auto state = query.queryItemValue("state").toStdString();
  ASSERT_TRUE(
      ui_->deliverSignInCallback("ombrel-mac://auth?state=" + state + "&error=invalid_request"));
  ASSERT_TRUE(
      until([&] { return shows(settings, "Sign in with Apple didn\u2019t finish. Try again."); }));
  // The view's text and the model's message are the same string, so clearing the latter is what
  // has to empty the view.
  EXPECT_EQ(model_->errorMessage().value(), "Sign in with Apple didn\u2019t finish. Try again.");

  // Goes straight to the model, past the web session, so the view gets no callback that could
  // clear the failure for it.
  model_->signInWithApple(devCredential(*cloud_, "a@test"));
  ASSERT_TRUE(until([&] { return shows(settings, "Sign Out\u2026"); }));
  screenshot(settings, "settings-signed-in-elsewhere");
  EXPECT_FALSE(mentions(settings, "didn\u2019t finish"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UiSignInTest,
    ::testing::Values(SignInCase{"cancelled",
                                 [](const CloudProcess&, const std::string&) {
                                   return std::string("&error=user_cancelled_authorize");
                                 },
                                 nullptr, false},
                      SignInCase{"failed",
                                 [](const CloudProcess&, const std::string&) {
                                   return std::string("&error=invalid_request");
                                 },
                                 "Sign in with Apple didn\u2019t finish. Try again.", false},
                      SignInCase{"token",
                                 [](const CloudProcess& cloud, const std::string& nonce) {
                                   return "&id_token=" + devIdentityToken(cloud, "a@test", nonce);
                                 },
                                 nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// `screen` and `input` are true when granted; `warning` is the one text the panel should show for
// that combination.
struct PermissionCase {
  const char* name;
  bool screen;
  bool input;
  const char* warning;
};

class UiPermissionsTest : public UiViewsTest,
                          public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(UiPermissionsTest, AMissingPermissionIsNamedInThePanelAndOfferedInTheSettings) {
  const auto& c = GetParam();
  startOnline();
  permissions_->screen = c.screen;
  permissions_->input = c.input;
  model_->refreshPermissions();
  auto* window = panel();
  ASSERT_TRUE(until([&] { return shows(window, QString::fromUtf8(c.warning)); }));
  screenshot(window, std::string("panel-permissions-") + c.name);

  auto* settings = settingsWindow();
  screenshot(settings, std::string("settings-permissions-") + c.name);
  EXPECT_TRUE(shows(settings, "Permissions"));
  // A button's accessible name joins its label and the permission it is for, which tells the two
  // "Allow…" buttons apart. With the screen granted and input missing, the Accessibility button is
  // there, the other is not, and one "Allowed" stands for the screen.
  EXPECT_EQ(shows(settings, "Allow… Screen Recording"), !c.screen);
  EXPECT_EQ(shows(settings, "Allow… Accessibility"), !c.input);
  EXPECT_TRUE(shows(settings, "Allowed") == (c.screen || c.input));

  // On X11 no settings page grants these: the button explains what the server lacks.
  press(settings, c.screen ? "Allow… Accessibility" : "Allow… Screen Recording");
  EXPECT_TRUE(until([&] { return mentions(settings, c.screen ? "XTEST" : "MIT-SHM"); }));

  // Granting both takes the warning and the section away at the next refresh.
  permissions_->screen = permissions_->input = true;
  model_->refreshPermissions();
  EXPECT_TRUE(until([&] { return !shows(settings, "Permissions"); }));
  EXPECT_FALSE(shows(window, QString::fromUtf8(c.warning)));
}

// The panel names one missing permission at a time, the screen first, so "both" expects the same
// warning as "screen".
INSTANTIATE_TEST_SUITE_P(
    Missing, UiPermissionsTest,
    ::testing::Values(PermissionCase{"both", false, false, "Allow Screen Recording\u2026"},
                      PermissionCase{"accessibility", true, false, "Allow Accessibility\u2026"},
                      PermissionCase{"screen", false, true, "Allow Screen Recording\u2026"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiViewsTest, ACodeShowsAsAQrImageUntilItExpiresThenAsksForANewOne) {
  startOnline();
  auto* settings = settingsWindow();
  press(settings, "Show Code\u2026");
  ASSERT_TRUE(until([&] { return shows(settings, "Pairing code"); }));
  screenshot(settings, "settings-code");
  EXPECT_TRUE(shows(settings, "Scan with Ombrel on your iPhone or iPad."));
  auto pictures = reading(settings, "Pairing code");
  // 1 is Image.Ready in Qt Quick. The accessible name is there even if the picture failed to load,
  // so finding the item does not prove that a code is drawn.
  EXPECT_EQ(pictures.front()->property("status").toInt(), 1) << "the QR image did not load";

  auto expiresAt = model_->pairing().expiresAt().value();
  ASSERT_TRUE(expiresAt);
  // Advances by the time left plus one second, which lands past the expiry and not exactly on it,
  // whatever lifetime the code was given.
  queue_.advance(*expiresAt - queue_.wallNow() + 1s);
  ASSERT_TRUE(until([&] { return shows(settings, "That code expired. Show a new one."); }));
  screenshot(settings, "settings-code-expired");
  EXPECT_FALSE(shows(settings, "Pairing code"));
  EXPECT_EQ(propertyOf(settings, "Show Code\u2026", "enabled"), QVariant(true));
}

// A figure that changes every second keeps its width: each digit sits in a cell as wide as the
// font's widest digit, whatever the font's own digits are like.
TEST_F(UiViewsTest, TheCountdownsDigitsAreOfOneWidthSoItKeepsItsWidth) {
  startOnline();
  auto* settings = settingsWindow();
  press(settings, "Show Code\u2026");
  // The wait does not use up the countdown, because virtual time stands still until it is
  // advanced: it reads 5:00 however long the view takes to appear.
  ASSERT_TRUE(until([&] { return shows(settings, "Works once. Expires in 5:00"); }));
  auto* countdown = named(settings, "countdown");
  ASSERT_NE(countdown, nullptr);
  auto digitCells = [&] {
    std::vector<QQuickItem*> cells;
    for (auto* child : countdown->childItems()) {
      auto text = child->property("text").toString();
      // Keeps the children that show a single digit and leaves out the colon and the words, so
      // "5:00" gives three cells.
      if (text.size() == 1 && text[0].isDigit()) cells.push_back(child);
    }
    return cells;
  };
  auto cells = digitCells();
  ASSERT_EQ(cells.size(), 3u);
  // Measures with the font the cell really uses, so the widest digit is right for whichever font
  // the test machine picks.
  QFontMetricsF metrics(cells.front()->property("font").value<QFont>());
  qreal widest = 0;
  for (QChar digit : QStringLiteral("0123456789")) {
    widest = std::max(widest, metrics.horizontalAdvance(digit));
  }
  for (auto* cell : cells) EXPECT_DOUBLE_EQ(cell->width(), widest);
  // The row takes its width when the scene is next laid out, not when its text appears.
  ASSERT_TRUE(until([&] { return countdown->width() > 0; }));
  auto width = countdown->width();

  // 61 seconds turn 5:00 into 3:59, which changes all three digits. The cells are looked up again
  // afterwards, in case the view made new ones.
  queue_.advance(61s);
  ASSERT_TRUE(until([&] { return shows(settings, "Works once. Expires in 3:59"); }));
  for (auto* cell : digitCells()) EXPECT_DOUBLE_EQ(cell->width(), widest);
  EXPECT_DOUBLE_EQ(countdown->width(), width);
}

AccountDevice accountDevice(std::string id, std::string name, DeviceKind kind, bool online) {
  AccountDevice device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.kind = kind;
  // Uses the real clock because the suite's cases call this when they are registered, where no
  // fixture and no virtual clock exist.
  device.createdAt = WallClock::now() - 24h * 30;
  device.online = online;
  return device;
}

// The answer has three forms: nothing while the load runs, an error, or a list, which may be
// empty. `shown` and `hidden` are whole texts or accessible names, as reading() compares them.
struct AccountListCase {
  const char* name;
  // Nothing: the load is still running.
  std::optional<std::expected<std::vector<AccountDevice>, APIError>> answer;
  std::vector<const char*> shown;
  std::vector<const char*> hidden;
};

class UiAccountDevicesTest : public UiViewsTest,
                             public ::testing::WithParamInterface<AccountListCase> {};

TEST_P(UiAccountDevicesTest, TheSectionShowsTheStateOfItsLoad) {
  const auto& c = GetParam();
  startOnline();
  auto* settings = settingsWindow();
  // The section asks for its list by itself once it is shown; answering before that would answer
  // nobody.
  ASSERT_TRUE(until([&] { return !loads_.empty(); }));
  if (c.answer) answerLoads(*c.answer);
  screenshot(settings, std::string("settings-account-devices-") + c.name);
  EXPECT_TRUE(shows(settings, "Signed-In Devices"));
  for (auto text : c.shown) EXPECT_TRUE(shows(settings, QString::fromUtf8(text))) << text;
  for (auto text : c.hidden) EXPECT_FALSE(shows(settings, QString::fromUtf8(text))) << text;
}

const char* const kLoadFailure = "Couldn\u2019t load your devices. Check your internet connection.";

INSTANTIATE_TEST_SUITE_P(
    States, UiAccountDevicesTest,
    ::testing::Values(
        AccountListCase{"loading", std::nullopt, {"Loading"}, {kLoadFailure}},
        AccountListCase{"empty", std::vector<AccountDevice>{}, {}, {"Loading", kLoadFailure}},
        AccountListCase{
            "error", std::unexpected(APIError::transport("no route")), {kLoadFailure}, {"Loading"}},
        AccountListCase{"list",
                        std::vector<AccountDevice>{accountDevice("phone-9", "Anna\u2019s iPhone",
                                                                 DeviceKind::phone, true)},
                        {"Anna\u2019s iPhone", "Online", "Remove\u2026 Anna\u2019s iPhone"},
                        {"Loading", kLoadFailure}}),
    [](const auto& info) { return std::string(info.param.name); });

// The section's state lives while it is shown: reopening the window or signing in again starts
// from the progress indicator, without the last list or removal error, and late answers of the
// last appearance change nothing.
TEST_F(UiViewsTest, TheAccountDevicesSectionStartsAfreshEachTimeItIsShown) {
  startOnline();
  auto* settings = settingsWindow();
  ASSERT_TRUE(until([&] { return !loads_.empty(); }));
  answerLoads(std::vector<AccountDevice>{
      accountDevice("phone-9", "Anna\u2019s iPhone", DeviceKind::phone, false)});
  // Goes through the confirmation and returns once the view has asked for the removal, still
  // unanswered. removals_ must be empty on entry, or the last wait would be satisfied by an older
  // request.
  auto startRemoval = [&] {
    press(settings, "Remove\u2026 Anna\u2019s iPhone");
    ASSERT_TRUE(until([&] { return shows(settings, "Remove \u201cAnna\u2019s iPhone\u201d?"); }));
    press(settings, "Remove");
    ASSERT_TRUE(until([&] { return !removals_.empty(); }));
  };
  startRemoval();
  // Empties the list and fails the one removal in it, so that the next startRemoval() waits for
  // its own request.
  std::exchange(removals_, {}).front().second(std::unexpected(APIError::transport("no route")));
  const QString removalError = "Couldn\u2019t remove Anna\u2019s iPhone. Try again.";
  ASSERT_TRUE(until([&] { return shows(settings, removalError); }));
  startRemoval();
  // Kept unanswered across the closing of the window, to arrive late further down.
  auto lateRemoval = std::move(std::exchange(removals_, {}).front().second);

  settings->hide();
  pump();
  settingsWindow();
  // answerLoads() emptied loads_, so an entry here can only be a new request, made since then.
  ASSERT_TRUE(until([&] { return !loads_.empty(); }));
  screenshot(settings, "settings-account-devices-reopened");
  EXPECT_TRUE(shows(settings, "Loading"));
  EXPECT_FALSE(shows(settings, "Anna\u2019s iPhone"));
  EXPECT_FALSE(shows(settings, removalError));
  // The answer belongs to the section as it was before the window closed, so its error must not
  // turn up in the new one.
  lateRemoval(std::unexpected(APIError::transport("no route")));
  pump();
  EXPECT_FALSE(shows(settings, removalError));
  answerLoads(std::vector<AccountDevice>{
      accountDevice("tablet-2", "Kitchen iPad", DeviceKind::tablet, true)});
  EXPECT_TRUE(shows(settings, "Kitchen iPad"));

  // Signing out and in again builds the form anew: the progress indicator again.
  model_->signOut();
  ASSERT_TRUE(until([&] { return shows(settings, "Sign in with Apple"); }));
  // Drops whatever was asked before without answering it, so that the wait below ends with the
  // request of the newly built form.
  loads_.clear();
  model_->signInWithApple(devCredential(*cloud_, "a@test"));
  ASSERT_TRUE(until([&] { return shows(settings, "Sign Out\u2026") && !loads_.empty(); }));
  EXPECT_TRUE(shows(settings, "Loading"));
  EXPECT_FALSE(shows(settings, "Kitchen iPad"));
}

TEST_F(UiViewsTest, AFailedRemovalKeepsTheRowAndSaysSoWhileThisMacCannotBeRemoved) {
  startOnline();
  auto* settings = settingsWindow();
  ASSERT_TRUE(until([&] { return !loads_.empty(); }));
  // Carries the model's own id, by which the view can tell this Mac from the other devices; the
  // name alone would not do.
  auto mac = accountDevice(model_->identity().id(), "Test Mac", DeviceKind::mac, true);
  answerLoads(std::vector<AccountDevice>{
      mac, accountDevice("phone-9", "Anna\u2019s iPhone", DeviceKind::phone, false)});
  EXPECT_TRUE(shows(settings, "This device"));
  EXPECT_FALSE(shows(settings, "Remove\u2026 Test Mac"));

  press(settings, "Remove\u2026 Anna\u2019s iPhone");
  ASSERT_TRUE(until([&] { return shows(settings, "Remove \u201cAnna\u2019s iPhone\u201d?"); }));
  press(settings, "Remove");
  ASSERT_TRUE(until([&] { return !removals_.empty(); }));
  // The view has to pass on the device's id, not the name the user sees.
  EXPECT_EQ(removals_.front().first, "phone-9");
  removals_.front().second(std::unexpected(APIError::transport("no route")));
  pump();
  ASSERT_TRUE(until(
      [&] { return shows(settings, "Couldn\u2019t remove Anna\u2019s iPhone. Try again."); }));
  screenshot(settings, "settings-removal-failed");
  EXPECT_TRUE(shows(settings, "Anna\u2019s iPhone"));
}

TEST_F(UiViewsTest, ThePairingQuestionIsAModalWindowWhoseButtonsAnswerOnce) {
  // Signed out on purpose: the question has to appear without an account or a connection.
  start();
  std::vector<bool> answers;
  prompt_->ask("Anna\u2019s iPhone", [&](bool approved) { answers.push_back(approved); });
  pump();
  auto* window = ui_->approvalWindow();
  ASSERT_TRUE(until([&] { return window && window->isVisible(); }));
  EXPECT_EQ(window->modality(), Qt::ApplicationModal);
  ASSERT_NE(ui_->settingsWindow(), nullptr);
  EXPECT_TRUE(ui_->settingsWindow()->isVisible()) << "the application is not raised behind it";
  EXPECT_TRUE(shows(window, "Allow \u201cAnna\u2019s iPhone\u201d to control this Mac?"));
  // Built from pointer and length, so the text need not end in a null character.
  EXPECT_TRUE(shows(window, QString::fromUtf8(ApprovalPrompt::kInformativeText.data(),
                                              ApprovalPrompt::kInformativeText.size())));
  EXPECT_TRUE(shows(window, "Don\u2019t Allow"));
  // As an alert does, it carries the application's icon.
  auto* icon = named(window, "appIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->size(), QSizeF(48, 48));
  EXPECT_EQ(icon->property("status").toInt(), 1) << "the icon did not load";
  screenshot(window, "pairing-question");
  press(window, "Allow");
  // Holds exactly one answer; a second one from the same press would make the vector longer and
  // fail the comparison.
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(window->isVisible());

  // A question the controller withdraws closes without an answer.
  prompt_->ask("Kitchen iPad", [&](bool approved) { answers.push_back(approved); });
  pump();
  EXPECT_TRUE(window->isVisible());
  prompt_->close();
  pump();
  EXPECT_FALSE(window->isVisible());
  // An answer that comes after the withdrawal has no question left to go to, so the list still
  // holds just the first question's answer.
  prompt_->answer(true);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

// Every symbol the views name is one of ours, drawn in the colour the view asks for.
TEST(UiSymbols, EachSymbolIsDrawnInTheColourAsked) {
  UiImageProvider provider([](int) { return std::nullopt; });
  for (auto name : {"laptopcomputer", "iphone", "ipad", "exclamationmark.triangle.fill",
                    "rectangle.inset.filled.and.person.filled", "accessibility",
                    "checkmark.circle.fill", "apple.logo", "dot.radiowaves.left.and.right"}) {
    QSize size;
    // The id carries the symbol's name and its colour as six hex digits; ff9f0a is the
    // QColor(0xff, 0x9f, 0x0a) compared below.
    auto image =
        provider.requestImage(QStringLiteral("symbol/%1/ff9f0a").arg(name), &size, QSize(32, 32));
    ASSERT_EQ(size, QSize(32, 32)) << name;
    int drawn = 0;
    bool allInColour = true;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        auto pixel = image.pixelColor(x, y);
        // Smoothed edges are partly transparent, and their colour can be off by rounding, so only
        // fully opaque pixels are compared.
        if (pixel.alpha() < 255) continue;
        ++drawn;
        allInColour = allInColour && pixel == QColor(0xff, 0x9f, 0x0a);
      }
    }
    // Without an opaque pixel the colour check would pass for an empty picture, so at least one is
    // required.
    EXPECT_GT(drawn, 0) << name << " draws nothing";
    EXPECT_TRUE(allInColour) << name;
  }
}

// The application's icon: the window icon when the application has one, else the one the views
// carry; either way a picture of the size asked.
TEST(UiAppIcon, IsDrawnAtTheSizeAsked) {
  UiImageProvider provider([](int) { return std::nullopt; });
  QSize size;
  auto image = provider.requestImage(QStringLiteral("appicon"), &size, QSize(48, 48));
  ASSERT_EQ(size, QSize(48, 48));
  int opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) opaque += image.pixelColor(x, y).alpha() == 255;
  }
  // More than half of the 2304 pixels, that is over 1152, have to be opaque, which an empty
  // picture or a thin outline would not reach.
  EXPECT_GT(opaque, 48 * 48 / 2);
}

// The application's queue is GLib's default context, which Qt's event loop runs: a task posted to
// it runs while Qt waits for events, on Qt's thread.
TEST(UiMainLoop, QtsLoopRunsTheModelsQueue) {
  GlibMainQueue queue;
  bool ranOnQtThread = false;
  // Posted before the loop starts, so it waits until exec() runs. It ends the loop with code 0,
  // which the check below tells apart from the timer's 1.
  queue.post([&] {
    ranOnQtThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    QCoreApplication::exit(0);
  });
  // Only a loop that never runs GLib's context gets here.
  QTimer::singleShot(30s, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(ranOnQtThread);
}

}  // namespace
}  // namespace ombrel::test
