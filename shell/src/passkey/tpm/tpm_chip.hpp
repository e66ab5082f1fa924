#pragma once

#include "passkey/core/security_chip.hpp"

#include <memory>
#include <string>

namespace tavro::passkey {

// The TCTI this build talks to: the kernel's resource manager,
// "device:/dev/tpmrm0", and never the loader's own search (which ends with a
// software TPM on a localhost port any program could listen on). Builds with
// the test control channel take TAVRO_TEST_TPM_TCTI instead where it is set.
std::string tpmTctiConfig();

// The computer's TPM 2.0 through the tpm2-tss ESAPI, reached through the
// TCTI configuration given. Each call opens the chip, does its work and
// flushes every handle it made before it returns, so nothing is left in the
// chip; nothing is made persistent.
std::shared_ptr<SecurityChip> tpmChip(std::string tctiConfig);

}
