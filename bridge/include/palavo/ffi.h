/* The exported C surface of libpalavo_ffi. */
#ifndef PALAVO_FFI_H
#define PALAVO_FFI_H

#include <stdint.h>

#if defined(__GNUC__)
#define PALAVO_EXPORT __attribute__((visibility("default")))
#else
#define PALAVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the exported interface's contract. */
PALAVO_EXPORT uint32_t palavo_ffi_contract_version(void);

#ifdef __cplusplus
}
#endif

#endif
