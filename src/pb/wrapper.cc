#include "pb/wrapper.h"

namespace ostrel::pb {

// The six implementations, instantiated once here.
template class Transactional<Transaction>;
template class Transactional<FingerprintInformation>;
template class Transactional<UserInformation>;
template class Transactional<LockStatusInformation>;
template class Transactional<KeyTransactionSetup>;
template class Transactional<Notification>;

}  // namespace ostrel::pb
