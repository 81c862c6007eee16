/*
 * Turns two asynchronous functions given by the caller into state that views can bind to. A load
 * fills the optional device list or the failure text, and a removal takes a row out of that list
 * or sets the removal error. Both kinds of completion carry the appearance number current when
 * they were started, which ties them to one showing of the section. Until a load has succeeded
 * there is no list, and removal and its title do nothing.
 */
#include "Tovrand/UI/AccountDevicesAdapter.h"

#include <algorithm>
#include <utility>

#include "Tovrand/UI/ViewText.h"

namespace ombrel {

AccountDevicesAdapter::AccountDevicesAdapter(std::string thisDeviceId, Load load, Remove remove,
                                             std::function<WallClock::time_point()> now,
                                             QObject* parent)
    : QObject(parent),
      thisDeviceId_(std::move(thisDeviceId)),
      load_(std::move(load)),
      remove_(std::move(remove)),
      now_(std::move(now)) {}

AccountDevicesAdapter::~AccountDevicesAdapter() {
  *alive_ = false;
}

// The list is tested first, so an account with no devices is "list" with zero rows, not "loading".
QString AccountDevicesAdapter::state() const {
  if (devices_) return QStringLiteral("list");
  if (!failure_.isEmpty()) return QStringLiteral("failure");
  return QStringLiteral("loading");
}

QVariantList AccountDevicesAdapter::devices() const {
  QVariantList rows;
  if (!devices_) return rows;
  // Read once, so that every row's status is worked out against the same instant.
  auto now = now_();
  for (const auto& device : *devices_) {
    auto symbol = ViewText::deviceSymbol(device.kind);
    rows.append(QVariantMap{
        {"id", QString::fromStdString(device.id)},
        {"name", QString::fromStdString(device.name)},
        {"symbol", QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size()))},
        {"status",
         QString::fromStdString(ViewText::accountDeviceStatus(device, thisDeviceId_, now))},
        {"removable", device.id != thisDeviceId_},
    });
  }
  return rows;
}

void AccountDevicesAdapter::load() {
  auto appearance = ++appearance_;
  devices_.reset();
  failure_.clear();
  removeError_.clear();
  Q_EMIT changed();
  std::weak_ptr<bool> alive = alive_;
  load_([this, alive, appearance](std::expected<std::vector<AccountDevice>, APIError> result) {
    // The weak pointer must be tested first: appearance_ can be read only while the object exists.
    if (alive.expired() || appearance != appearance_) return;
    if (result) {
      devices_ = std::move(*result);
      failure_.clear();
    } else {
      failure_ = QStringLiteral("Couldn\u2019t load your devices. Check your internet connection.");
    }
    Q_EMIT changed();
  });
}

void AccountDevicesAdapter::remove(const QString& id) {
  if (!devices_) return;
  auto found = std::ranges::find(*devices_, id.toStdString(), &AccountDevice::id);
  if (found == devices_->end()) return;
  // Copied because the completion needs the id and name later, when a new load may already have
  // dropped the list.
  AccountDevice device = *found;
  removeError_.clear();
  Q_EMIT changed();
  std::weak_ptr<bool> alive = alive_;
  // The number is captured but not raised, so several removals can be pending together and each
  // completion still counts.
  remove_(device.id, [this, alive, device,
                      appearance = appearance_](std::expected<void, APIError> result) {
    if (alive.expired() || appearance != appearance_) return;
    if (result) {
      if (devices_) std::erase_if(*devices_, [&](const auto& d) { return d.id == device.id; });
    } else {
      removeError_ = QString::fromStdString("Couldn\u2019t remove " + device.name + ". Try again.");
    }
    Q_EMIT changed();
  });
}

QString AccountDevicesAdapter::removeTitle(const QString& id) const {
  if (!devices_) return {};
  auto found = std::ranges::find(*devices_, id.toStdString(), &AccountDevice::id);
  if (found == devices_->end()) return {};
  return QString::fromStdString("Remove \u201c" + found->name + "\u201d?");
}

}  // namespace ombrel
