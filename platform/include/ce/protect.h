// The device's data-protection service: a blob is sealed with authenticated
// encryption under a key that belongs to this device and is kept in the
// device folder (outside the registry and the file system the programs see),
// so a sealed blob copied elsewhere, or altered, does not open.
#pragma once

#include <ce/base.h>
#include <ce/crypt.h>

namespace ce {

using DATA_BLOB = CRYPT_INTEGER_BLOB;

// Flags. The device never prompts, so CRYPTPROTECT_UI_FORBIDDEN is accepted
// and changes nothing; there is one user, so CRYPTPROTECT_LOCAL_MACHINE uses
// the same device key.
constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// GetLastError after a blob that does not open (altered, truncated, sealed on
// another device or with other entropy).
constexpr DWORD NTE_BAD_DATA = 0x80090005;

// Seals pDataIn (cbData may be 0) with an optional description (stored inside
// the sealed blob) and optional entropy (needed again to open it). On
// success pDataOut->pbData is a LocalAlloc block that the caller releases
// with LocalFree. A prompt structure is accepted and ignored (the device
// never prompts). FALSE with GetLastError: ERROR_INVALID_PARAMETER (null
// input or output, pvReserved given, unknown flags), ERROR_OUTOFMEMORY, ERROR_CANTOPEN (no device,
// or its key cannot be made) or ERROR_INVALID_DATA (the device key is damaged).
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      void* pvReserved, void* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Opens a blob made by CryptProtectData on this device. ppszDataDescr
// (optional) receives the description as a LocalAlloc'd, NUL-terminated text.
// pDataOut->pbData is a LocalAlloc block (the caller clears and frees it).
// FALSE with NTE_BAD_DATA for a blob that fails its check, and the errors of
// CryptProtectData; nothing is returned then.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        void* pvReserved, void* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

}  // namespace ce
