// Placeholder until this part is built.
#include "Zel4Drv/Nalb/Stov/stovparts.h"

namespace stov {
void MakePurgeStatus() {}
}  // namespace stov
