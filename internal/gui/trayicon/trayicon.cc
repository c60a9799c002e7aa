#include "internal/gui/trayicon/trayicon.h"

#include <map>
#include <mutex>

#include "internal/icon/icon.h"

namespace mirefold::trayicon {

namespace {

constexpr icon::RGBA kBlack{0, 0, 0, 255};
constexpr icon::RGBA kNearBlack{31, 31, 31, 255};
constexpr icon::RGBA kWhite{255, 255, 255, 255};
constexpr icon::RGBA kBadgeRed{229, 72, 77, 255};

std::mutex mu;  // guards: cache
// Entries are never removed, so references handed out stay valid.
std::map<std::string, Icons, std::less<>> cache;

}  // namespace

bool badge(std::string_view kind) { return kind == "failed" || kind == "backendUnreachable"; }

double alpha(std::string_view kind) { return kind == "stopped" || kind == "notConfigured" ? 0.45 : 1; }

const Icons& For(std::string_view kind) {
  // Held across rendering, so that each kind renders once however many callers race for it.
  std::lock_guard lock(mu);
  if (auto it = cache.find(kind); it != cache.end()) return it->second;
  icon::Badge b = badge(kind) ? icon::Badge::kShown : icon::Badge::kNone;
  double a = alpha(kind);
  Icons icons{
      icon::Tray(44, kBlack, b, kBlack, a, 0.62),
      icon::Tray(64, kNearBlack, b, kBadgeRed, a, 0.92),
      icon::Tray(64, kWhite, b, kBadgeRed, a, 0.92),
  };
  return cache.emplace(std::string(kind), std::move(icons)).first->second;
}

}  // namespace mirefold::trayicon
