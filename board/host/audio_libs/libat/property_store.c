/*
 * Host board: the system property library (libat.so) the OS wrapper loads
 * for property_get and property_set. Properties are files under the board
 * root: "<root>/.board/properties/<key>", one value each.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Longest key and value, with their NUL. */
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

/* The board root of the process that loaded the library (the board seam
 * exports it), else the one named by the environment. */
static const char *store_root(void) {
    const char *(*root)(void) = (const char *(*)(void))dlsym(RTLD_DEFAULT, "board_root");
    if (root) return root();
    const char *env = getenv("KOVA_BOARD_ROOT");
    return env && *env ? env : "run/board";
}

/* Keys are plain names: no path separators, not "." or "..". */
static int key_ok(const char *key) {
    size_t n = key ? strlen(key) : 0;
    if (n == 0 || n >= PROP_NAME_MAX || strchr(key, '/')) return 0;
    return strcmp(key, ".") != 0 && strcmp(key, "..") != 0;
}

static int key_path(const char *key, char *out, size_t size) {
    int n = snprintf(out, size, "%s/.board/properties/%s", store_root(), key);
    return n > 0 && (size_t)n < size;
}

static void copy_value(char *value, const char *src) {
    size_t n = src ? strnlen(src, PROP_VALUE_MAX - 1) : 0;
    if (n) memcpy(value, src, n);
    value[n] = '\0';
}

int property_get(const char *key, char *value, const char *default_value) {
    char path[4096];
    if (!value) return -1;
    if (key_ok(key) && key_path(key, path, sizeof path)) {
        FILE *f = fopen(path, "re");
        if (f) {
            char buf[PROP_VALUE_MAX];
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            buf[n] = '\0';
            copy_value(value, buf);
            return (int)strlen(value);
        }
    }
    copy_value(value, default_value);
    return (int)strlen(value);
}

int property_set(const char *key, const char *value) {
    char path[4096];
    if (!key_ok(key) || !value || strlen(value) >= PROP_VALUE_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (!key_path("", path, sizeof path)) return -1;
    path[strlen(path) - 1] = '\0';
    /* "<root>/.board" then "<root>/.board/properties" */
    char *slash = strrchr(path, '/');
    if (slash) {
        *slash = '\0';
        mkdir(path, 0755);
        *slash = '/';
    }
    mkdir(path, 0755);
    if (!key_path(key, path, sizeof path)) return -1;
    FILE *f = fopen(path, "we");
    if (!f) return -1;
    int ok = fputs(value, f) >= 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}
