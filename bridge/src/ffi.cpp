/*
 * Reports the interface's contract version as the constant 1 through C linkage.
 */
#include <palavo/ffi.h>

extern "C" uint32_t palavo_ffi_contract_version(void)
{
    return 1;
}
