/* Signs Quillmar releases for the updater: Ed25519 (libsodium) over the whole download.
 *
 *   quillmar-sign-update generate-key KEY-FILE
 *       Creates a new key pair; the secret key goes into KEY-FILE (readable by its owner only,
 *       never overwritten). Prints the public key: the build's QUILLMAR_UPDATE_PUBLIC_KEY.
 *   quillmar-sign-update public-key KEY-FILE
 *       Prints the public key of the secret key in KEY-FILE.
 *   quillmar-sign-update sign KEY-FILE DOWNLOAD VERSION DOWNLOAD-URL RELEASE-NOTES-URL
 *       Prints the update feed for DOWNLOAD: version, addresses, size and signature.
 *   quillmar-sign-update verify PUBLIC-KEY DOWNLOAD SIGNATURE
 *       Exits with 0 when SIGNATURE is a valid signature of DOWNLOAD for PUBLIC-KEY.
 *
 * Keys and signatures are standard Base64 with padding. */

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Creates Ed25519 keys, signs a download and checks signatures, one subcommand per run. main
   starts libsodium, picks the subcommand by name and exact argument count, and returns its result
   as the exit status: 0 for success, 1 for a failure, 2 for wrong usage. Secret keys come in
   through readSecretKey and are wiped after use, while downloads are mapped by mapFile. Results go
   to stdout and messages to stderr, so the feed can be redirected into a file. */
static int usage(void)
{
    fputs("usage: quillmar-sign-update generate-key KEY-FILE\n"
          "       quillmar-sign-update public-key KEY-FILE\n"
          "       quillmar-sign-update sign KEY-FILE DOWNLOAD VERSION DOWNLOAD-URL RELEASE-NOTES-URL\n"
          "       quillmar-sign-update verify PUBLIC-KEY DOWNLOAD SIGNATURE\n",
        stderr);
    return 2;
}

/* Describes whatever errno holds at the call, and returns 1 so that callers can pass it on as
   their own result. */
static int fail(const char* what, const char* name)
{
    fprintf(stderr, "quillmar-sign-update: %s %s: %s\n", what, name, strerror(errno));
    return 1;
}

static void printBase64(const unsigned char* bytes, size_t length)
{
    /* Sized for the longest value printed: 64 bytes, as in a signature, become 88 characters plus
       the terminator. A longer input would make libsodium abort. */
    char text[sodium_base64_ENCODED_LEN(crypto_sign_SECRETKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, bytes, length, sodium_base64_VARIANT_ORIGINAL);
    fputs(text, stdout);
}

/* Exactly `size` bytes of Base64, surrounding white space allowed. */
static int decodeBase64(const char* text, unsigned char* bytes, size_t size)
{
    size_t length = 0;
    const char* end = NULL;
    /* Because `end` is passed, decoding stops without an error at the first character that is not
       Base64, and a short input succeeds too. Only malformed padding or more than `size` bytes
       fail here. */
    if (sodium_base642bin(bytes, size, text, strlen(text), " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return -1;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
        ++end;
    /* Rejects what the decoder let through: a 31-byte value where 32 are wanted, or a full key
       followed by other text. */
    return length == size && *end == '\0' ? 0 : -1;
}

static int readSecretKey(const char* path, unsigned char key[crypto_sign_SECRETKEYBYTES])
{
    FILE* file = fopen(path, "re");
    if (!file)
        return fail("cannot read", path);
    char text[256] = { 0 };
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    int result = decodeBase64(text, key, crypto_sign_SECRETKEYBYTES);
    /* Wiped before the result is looked at, so the key's text is cleared on both paths. The
       decoded key is left for the caller to wipe. */
    sodium_memzero(text, sizeof text);
    if (result != 0) {
        fprintf(stderr, "quillmar-sign-update: %s holds no secret key\n", path);
        return 1;
    }
    return 0;
}

/* The file's bytes, mapped; NULL with `*size` 0 for an empty file. */
static int mapFile(const char* path, unsigned char** bytes, size_t* size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        return fail("cannot read", path);
    *size = (size_t)status.st_size;
    *bytes = NULL;
    /* mmap refuses a length of 0, so an empty file keeps the NULL set above. */
    if (*size > 0) {
        *bytes = mmap(NULL, *size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (*bytes == MAP_FAILED) {
            close(fd);
            return fail("cannot read", path);
        }
    }
    /* The mapping outlives the descriptor; the caller unmaps it when the size is not 0. */
    close(fd);
    return 0;
}

static void printJsonString(const char* text)
{
    putchar('"');
    for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            printf("\\%c", *c);
        else if (*c < 0x20)
            printf("\\u%04x", *c);
        else
            putchar(*c);
    }
    putchar('"');
}

static int generateKey(const char* path)
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    /* O_EXCL makes the existence check and the creation one step, and the mode applies from
       creation on, so the key is never in a file open to others. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("cannot create", path);
    char text[sodium_base64_ENCODED_LEN(crypto_sign_SECRETKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, secretKey, sizeof secretKey, sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(secretKey, sizeof secretKey);
    size_t length = strlen(text);
    /* The newline replaces the terminator, so it fits the buffer exactly: 88 characters and the
       newline make 89 bytes. From here on text is not a C string. */
    text[length++] = '\n';
    int written = write(fd, text, length) == (ssize_t)length;
    sodium_memzero(text, sizeof text);
    /* close comes first so that it runs even after a short write, and it can itself report a write
       error. Removing the file leaves no partial key behind and lets a new run pass O_EXCL. */
    if (close(fd) != 0 || !written) {
        unlink(path);
        return fail("cannot write", path);
    }
    printBase64(publicKey, sizeof publicKey);
    putchar('\n');
    return 0;
}

static int publicKey(const char* path)
{
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    if (readSecretKey(path, secretKey) != 0)
        return 1;
    /* libsodium's 64-byte secret key ends with the public key, so this only copies its last 32
       bytes. */
    crypto_sign_ed25519_sk_to_pk(key, secretKey);
    sodium_memzero(secretKey, sizeof secretKey);
    printBase64(key, sizeof key);
    putchar('\n');
    return 0;
}

static int sign(char** arguments)
{
    const char *keyPath = arguments[0], *download = arguments[1];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    if (readSecretKey(keyPath, secretKey) != 0)
        return 1;
    unsigned char* bytes;
    size_t size;
    if (mapFile(download, &bytes, &size) != 0) {
        sodium_memzero(secretKey, sizeof secretKey);
        return 1;
    }
    /* Past this point the mapping is not NULL, so the munmap below needs no check. */
    if (size == 0) {
        sodium_memzero(secretKey, sizeof secretKey);
        fprintf(stderr, "quillmar-sign-update: %s is empty\n", download);
        return 1;
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, NULL, bytes, size, secretKey);
    sodium_memzero(secretKey, sizeof secretKey);
    munmap(bytes, size);

    /* Printing starts only after the last step that can return an error, so those failures leave
       stdout empty. */
    printf("{\n  \"version\": ");
    printJsonString(arguments[2]);
    printf(",\n  \"download\": ");
    printJsonString(arguments[3]);
    printf(",\n  \"releaseNotes\": ");
    printJsonString(arguments[4]);
    printf(",\n  \"size\": %zu,\n  \"signature\": \"", size);
    printBase64(signature, sizeof signature);
    printf("\"\n}\n");
    return 0;
}

static int verify(char** arguments)
{
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    if (decodeBase64(arguments[0], key, sizeof key) != 0 || decodeBase64(arguments[2], signature, sizeof signature) != 0) {
        fputs("quillmar-sign-update: the key or the signature is not valid Base64 of the right length\n", stderr);
        return 1;
    }
    unsigned char* bytes;
    size_t size;
    if (mapFile(arguments[1], &bytes, &size) != 0)
        return 1;
    /* An empty file has no mapping; this gives the call a valid address, and size 0 keeps it from
       being read. */
    static const unsigned char nothing = 0;
    int result = crypto_sign_verify_detached(signature, bytes ? bytes : &nothing, size, key);
    if (bytes)
        munmap(bytes, size);
    if (result != 0) {
        fprintf(stderr, "quillmar-sign-update: the signature does not match %s\n", arguments[1]);
        return 1;
    }
    puts("valid");
    return 0;
}

int main(int argc, char** argv)
{
    /* Must come before any other libsodium call. A result of 1 means already initialised, so only
       negative values are errors. */
    if (sodium_init() < 0) {
        fputs("quillmar-sign-update: libsodium cannot start\n", stderr);
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "generate-key") == 0)
        return generateKey(argv[2]);
    if (argc == 3 && strcmp(argv[1], "public-key") == 0)
        return publicKey(argv[2]);
    /* Seven counts the program and subcommand names; argv + 2 makes KEY-FILE arguments[0] and
       RELEASE-NOTES-URL arguments[4]. */
    if (argc == 7 && strcmp(argv[1], "sign") == 0)
        return sign(argv + 2);
    if (argc == 5 && strcmp(argv[1], "verify") == 0)
        return verify(argv + 2);
    return usage();
}
