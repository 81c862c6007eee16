// The account's devices section as the views see it: the list the server reports, the load and
// removal failures, and the two operations. Knows nothing of the app model: the root gives it
// this host's device id and the two asynchronous functions. Lives on the main thread for as long
// as the root, but the view state lives only while the section is shown: each appearance starts
// from nothing (the progress indicator, no removal error), and completions of an earlier
// appearance are dropped.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrandKit/Cloud/APIError.h"
#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Runtime/Clock.h"

namespace ombrel {

class AccountDevicesAdapter : public QObject {
  Q_OBJECT
  // "loading" until the first answer, then "list" or, before any list arrived, "failure".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(QString removeError READ removeError NOTIFY changed)

 public:
  using Load =
      std::function<void(std::function<void(std::expected<std::vector<AccountDevice>, APIError>)>)>;
  using Remove =
      std::function<void(std::string id, std::function<void(std::expected<void, APIError>)>)>;

  AccountDevicesAdapter(std::string thisDeviceId, Load load, Remove remove,
                        std::function<WallClock::time_point()> now, QObject* parent = nullptr);
  ~AccountDevicesAdapter() override;

  [[nodiscard]] QString state() const;
  // One map per device in the order received: id, name, symbol, status and removable.
  [[nodiscard]] QVariantList devices() const;
  [[nodiscard]] QString failure() const { return failure_; }
  [[nodiscard]] QString removeError() const { return removeError_; }

  // Each time the section comes on screen: forgets the last appearance's state, then loads.
  Q_INVOKABLE void load();
  Q_INVOKABLE void remove(const QString& id);
  // The confirmation's title for a device of the list.
  Q_INVOKABLE QString removeTitle(const QString& id) const;

 Q_SIGNALS:
  void changed();

 private:
  std::string thisDeviceId_;
  Load load_;
  Remove remove_;
  std::function<WallClock::time_point()> now_;
  std::optional<std::vector<AccountDevice>> devices_;
  QString failure_;
  QString removeError_;
  std::uint64_t appearance_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ombrel
