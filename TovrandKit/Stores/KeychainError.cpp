/*
 * Writes the status as signed decimal, for example "KeychainError(status: -36)".
 */
#include "TovrandKit/Stores/KeychainError.h"

namespace ombrel {

std::string KeychainError::text() const {
  return "KeychainError(status: " + std::to_string(status) + ")";
}

}  // namespace ombrel
