# Keys and magic values of the library's stores and its built-in server keys.
# Included right after settings.cmake; each adds to VEL_SETTING_DEFINITIONS.

# Device identifier store: AES-128 key (32 hex digits) and the 4-byte magic
# (8 hex digits, file order). Every process sharing a store must agree.
set(VEL_DEVICE_STORE_KEY "e1fd3889a412aa20ee8c8695a0ee1232" CACHE STRING "AES-128 key of the device identifier store (hex)")
set(VEL_DEVICE_STORE_MAGIC "4b565344" CACHE STRING "Magic of the device identifier store (4 bytes, hex)")
# Server-key store: the database key and the two built-in RSA moduli (258 hex
# digits: "00" and a 1024-bit modulus). The private halves live in tools/keys/.
set(VEL_RSA_STORE_KEY "d2e49f07c3ba58e1d6f02a9b4e7c3d58" CACHE STRING "Key of the server-key database")
set(VEL_RSA_PRODUCTION_MODULUS "00c9d7e7588646c835f6952ba4f225dd217ca4aac7e4e51eececd15f9145244ad1d32dd9ec1dc1774309f2a23aa10a15b50d4f05208521d62d5eb9de3a2e27df2cc8de34a47f6e55281f0ab6dec3c43b15a803a80026d6d8ccd4862f947e50760ba7b6c5e6dc97ff1131714beb2020da5382d959faf0bbb2e18e04250568f5f657" CACHE STRING "Built-in production RSA modulus (hex)")
set(VEL_RSA_TEST_MODULUS "00e1b2c0e3711dc4149136b18a0532457ead648cb9c6bf5bcd8a86d750191c5e0af2a7e306468c332d7a0146eba062e9f438b80f1a70374d386fde9805f7383257588cc3bea8588e8530c369c5c47a6dbcb261f7a9a19a48a25851e3e7c54e35993aeb3a9d13028112bab414fce7e3607614a167c63e54136257eb473d21047f2b" CACHE STRING "Built-in test RSA modulus (hex)")
list(APPEND VEL_SETTING_DEFINITIONS
  "VEL_DEVICE_STORE_KEY=\"${VEL_DEVICE_STORE_KEY}\""
  "VEL_DEVICE_STORE_MAGIC=\"${VEL_DEVICE_STORE_MAGIC}\""
  "VEL_RSA_STORE_KEY=\"${VEL_RSA_STORE_KEY}\""
  "VEL_RSA_PRODUCTION_MODULUS=\"${VEL_RSA_PRODUCTION_MODULUS}\""
  "VEL_RSA_TEST_MODULUS=\"${VEL_RSA_TEST_MODULUS}\"")
