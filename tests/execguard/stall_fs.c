// A filesystem whose server the tests control, as a user's FUSE server
// would be: it serves one program, "prog", and can stall the opens or reads
// of it asked by one user, or serve that user other bytes than everyone else.
//
//   stall_fs --mount DIR --file PATH [--owner UID] [--uid UID]
//            [--stall-open MS] [--stall-read MS] [--stall-when PATH]
//            [--uid-file PATH] [--private 1] [--direct 1] [--stall-lookup MS]
//            [--device PATH]
//
// Mounted with allow_other (without, with --private), owned by --owner
// (default 65534) as fusermount3 mounts a user's filesystem. Opens (or reads) of the program
// asked by --uid wait MS milliseconds; --uid-file is what --uid reads
// (bypassing the page cache), where everyone else reads --file. With
// --stall-when, reads stall only while PATH exists. With --direct, no read
// is served from the kernel's page cache. With --stall-lookup, every lookup
// of a name other than "prog" waits MS milliseconds, whoever asks. --device
// names the FUSE device to open (a node of the test's own). Prints
// "ready" once mounted; serves until unmounted or killed.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kProg = 2 };

static char* content;
static size_t contentSize;
static char* uidContent;
static size_t uidContentSize;
static long owner = 65534, oneUid = -1, stallOpenMs = 0, stallReadMs = 0, private = 0, direct = 0, stallLookupMs = 0, stallOpendirMs = 0;

static char* ReadAll(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    *size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    char* bytes = malloc(*size ? *size : 1);
    if (fread(bytes, 1, *size, f) != *size) {
        fclose(f);
        return NULL;
    }
    fclose(f);
    return bytes;
}

static void Sleep(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static void Reply(int fd, uint64_t unique, int error, const void* body, size_t size)
{
    struct fuse_out_header out = {(uint32_t)(sizeof out + size), -error, unique};
    struct iovec iov[2] = {{&out, sizeof out}, {(void*)body, size}};
    if (writev(fd, iov, body && size ? 2 : 1) < 0 && errno != ENOENT)
        perror("stall_fs: reply");
}

static void AttrOf(uint64_t node, struct fuse_attr* a)
{
    memset(a, 0, sizeof *a);
    a->ino = node;
    a->mtime = a->ctime = a->atime = 1000000000;
    a->uid = (uint32_t)owner;
    a->gid = (uint32_t)owner;
    a->blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        a->mode = S_IFDIR | 0755;
        a->nlink = 2;
    } else {
        a->mode = S_IFREG | 0755;
        a->nlink = 1;
        a->size = contentSize;
        a->blocks = (contentSize + 511) / 512;
    }
}

int main(int argc, char** argv)
{
    const char *dir = NULL, *file = NULL, *uidFile = NULL, *stallWhen = NULL, *device = "/dev/fuse";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--mount"))
            dir = argv[i + 1];
        else if (!strcmp(argv[i], "--file"))
            file = argv[i + 1];
        else if (!strcmp(argv[i], "--owner"))
            owner = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--uid"))
            oneUid = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--stall-open"))
            stallOpenMs = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--stall-read"))
            stallReadMs = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--uid-file"))
            uidFile = argv[i + 1];
        else if (!strcmp(argv[i], "--stall-when"))
            stallWhen = argv[i + 1];
        else if (!strcmp(argv[i], "--stall-lookup"))
            stallLookupMs = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--stall-opendir"))
            stallOpendirMs = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--direct"))
            direct = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--device"))
            device = argv[i + 1];
        else if (!strcmp(argv[i], "--private"))
            private = atol(argv[i + 1]);
    }
    if (!dir || !file || !(content = ReadAll(file, &contentSize)) ||
        (uidFile && !(uidContent = ReadAll(uidFile, &uidContentSize)))) {
        fprintf(stderr, "stall_fs: --mount DIR --file PATH needed, and readable\n");
        return 2;
    }
    if (uidContent && uidContentSize != contentSize) {
        fprintf(stderr, "stall_fs: --uid-file must be as large as --file\n");
        return 2;
    }
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    char options[256];
    snprintf(options, sizeof options, "fd=%d,rootmode=40755,user_id=%ld,group_id=%ld%s", fd, owner, owner,
             private ? "" : ",allow_other");
    if (fd < 0 || mount("stallfs", dir, "fuse.stallfs", MS_NOSUID | MS_NODEV, options) != 0) {
        perror("stall_fs: mount");
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    static char buf[FUSE_MIN_READ_BUFFER + (1 << 20)];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN))
            continue;
        if (n < (ssize_t)sizeof(struct fuse_in_header))
            return 0; // unmounted
        const struct fuse_in_header* in = (const struct fuse_in_header*)buf;
        const void* arg = buf + sizeof *in;
        const int theOne = oneUid >= 0 && (long)in->uid == oneUid && in->nodeid == kProg;
        switch (in->opcode) {
        case FUSE_INIT: {
            const struct fuse_init_in* init = arg;
            struct fuse_init_out out;
            memset(&out, 0, sizeof out);
            out.major = FUSE_KERNEL_VERSION;
            out.minor = 31;
            out.max_readahead = init->max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 128 << 10;
            out.time_gran = 1;
            out.max_pages = 32;
            Reply(fd, in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            if (in->nodeid != FUSE_ROOT_ID || strcmp((const char*)arg, "prog") != 0) {
                if (stallLookupMs)
                    Sleep(stallLookupMs);
                Reply(fd, in->unique, ENOENT, NULL, 0);
                break;
            }
            struct fuse_entry_out out;
            memset(&out, 0, sizeof out);
            out.nodeid = kProg;
            out.generation = 1;
            AttrOf(kProg, &out.attr);
            Reply(fd, in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            struct fuse_attr_out out;
            memset(&out, 0, sizeof out);
            AttrOf(in->nodeid, &out.attr);
            Reply(fd, in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            if (theOne && stallOpenMs)
                Sleep(stallOpenMs);
            struct fuse_open_out out;
            memset(&out, 0, sizeof out);
            // The one user's reads come here, every one of them.
            out.open_flags = (theOne && uidContent) || direct ? FOPEN_DIRECT_IO : 0;
            Reply(fd, in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_READ: {
            const struct fuse_read_in* r = arg;
            if (theOne && stallReadMs && (!stallWhen || access(stallWhen, F_OK) == 0))
                Sleep(stallReadMs);
            const char* from = theOne && uidContent ? uidContent : content;
            size_t size = r->size;
            if (r->offset >= contentSize)
                size = 0;
            else if (size > contentSize - r->offset)
                size = contentSize - r->offset;
            Reply(fd, in->unique, 0, from + (size ? r->offset : 0), size);
            break;
        }
        case FUSE_STATFS: {
            struct fuse_statfs_out out;
            memset(&out, 0, sizeof out);
            out.st.bsize = out.st.frsize = 4096;
            out.st.namelen = 255;
            Reply(fd, in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPENDIR: {
            if (stallOpendirMs)
                Sleep(stallOpendirMs);
            struct fuse_open_out out;
            memset(&out, 0, sizeof out);
            Reply(fd, in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS: Reply(fd, in->unique, 0, NULL, 0); break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: break; // no reply
        case FUSE_DESTROY: Reply(fd, in->unique, 0, NULL, 0); return 0;
        default: Reply(fd, in->unique, ENOSYS, NULL, 0); break;
        }
    }
}
