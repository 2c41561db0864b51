/*
 * Puts each typed error into a shared object behind the common Error value, so callers given an
 * Error can still reach the code or list inside.
 */
#include "service/errors.h"

#include <memory>

namespace ostrel::service {

Error NewVornError(std::string code, std::string message) {
  return Error::Of(std::make_shared<VornError>(std::move(code), std::move(message)));
}

Error NewWrappedVornError(std::string sfc, std::string message) {
  return Error::Of(std::make_shared<WrappedVornError>(std::move(sfc), std::move(message)));
}

Error NewMultipleErrors(std::vector<domain::ErrorMessage> messages) {
  return Error::Of(std::make_shared<MultipleErrors>(std::move(messages)));
}

}  // namespace ostrel::service
