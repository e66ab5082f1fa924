/* The AppImage runtime: the executable at the start of the AppImage. The
 * application directory follows this ELF file as a SquashFS image, starting
 * where the ELF's section header table ends. The runtime mounts that image
 * read-only through FUSE and runs its AppRun; where FUSE cannot be used it
 * says so in one line and extracts the image into a private temporary
 * directory instead. Either way it passes the arguments and the exit status
 * through and leaves nothing mounted or behind when the program ends, also
 * when it is ended by a signal.
 *
 * The mount is served by this process while AppRun runs as its child. The
 * runtime is a child subreaper, so the engine's helper processes, which
 * outlive the main process by a moment, stay its children and keep being
 * served until they end.
 *
 * A stop signal (TERM, INT, HUP, QUIT) that comes before AppRun exists is
 * kept: the runtime stops what it is doing, cleans up and ends by that
 * signal, and the program never starts.
 *
 * The image's TLS library reads its trust store through one symbolic link
 * of the image, HOST_TRUST_LINK; the runtime points it at the host's
 * certificate bundle, wherever the host's layout keeps it. */
#define _GNU_SOURCE
#include <squashfuse/ll.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define RUNTIME_NAME "tavro-appimage"
/* How long helper processes may outlive the program before the image is
 * unmounted or removed under them anyway. */
#define STRAGGLER_SECONDS 5
/* The glibc and GCC runtime the image needs at least, from
 * host-floor.cmake; the packaging checks hold every ELF of the image to
 * them. */
#if !defined(GLIBC_FLOOR) || !defined(GCC_FLOOR)
#error "GLIBC_FLOOR and GCC_FLOOR must name what the image needs of the host"
#endif
#define HOST_TRUST_LINK "usr/share/host-trust/ca-bundle.crt"

static volatile sig_atomic_t child_pid;
/* A stop signal that came before there was a program to pass it to. */
static volatile sig_atomic_t pending_signal;
/* Set once AppRun is let go to run. */
static int program_started;
static volatile sig_atomic_t stragglers_timed_out;
/* Child and alarm signals wake the FUSE loop through this pipe. The loop
 * is never told to exit from a handler: libfuse drops a request it has
 * just read when it finds its session exited, and whoever asked for it
 * (a page of the program) would wait for ever. */
static int wake_pipe[2] = {-1, -1};

static void wake_loop(void)
{
	int saved = errno;
	if (wake_pipe[1] >= 0)
		(void)!write(wake_pipe[1], "", 1);
	errno = saved;
}

static void fail(const char *what, const char *detail)
{
	/* Once a signal asked to stop, failures of interrupted calls are its
	 * doing, not news. */
	if (pending_signal)
		return;
	fprintf(stderr, RUNTIME_NAME ": %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
}

/* The image starts right after the section header table, which linkers put
 * at the end of the file. */
static int image_offset(const char *path, off_t *offset)
{
	Elf64_Ehdr header;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fail(path, strerror(errno));
		return -1;
	}
	ssize_t got = pread(fd, &header, sizeof header, 0);
	close(fd);
	if (got != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
	    header.e_ident[EI_CLASS] != ELFCLASS64) {
		fail(path, "not a 64-bit ELF file");
		return -1;
	}
	*offset = (off_t)(header.e_shoff + (Elf64_Off)header.e_shentsize * header.e_shnum);
	return 0;
}

/* ------------------------------------------------------------ signals */

static void on_child(int sig)
{
	(void)sig;
	wake_loop();
}

/* A signal meant for the program reaches it; the runtime stays to clean up
 * after it. Before the program exists the signal is kept, and whatever the
 * runtime is doing stops at its next check. */
static void forward(int sig)
{
	if (child_pid > 0)
		kill(child_pid, sig);
	else if (!pending_signal)
		pending_signal = sig;
}

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

static void hold_stop_signals(int how)
{
	sigset_t set;
	sigemptyset(&set);
	for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals; i++)
		sigaddset(&set, stop_signals[i]);
	sigprocmask(how, &set, NULL);
}

/* Ends the runtime the way the signal would have, once all is cleaned up. */
static int die_by(int sig)
{
	signal(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	raise(sig);
	return 128 + sig;
}

static void on_alarm(int sig)
{
	(void)sig;
	stragglers_timed_out = 1;
	wake_loop();
}

static void install(int sig, void (*handler)(int))
{
	struct sigaction action;
	memset(&action, 0, sizeof action);
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	/* No SA_RESTART: waits (the FUSE loop's poll, the extraction's
	 * sleep) end early, so that the state change is seen at once. */
	sigaction(sig, &action, NULL);
}

static void install_handlers(void)
{
	install(SIGCHLD, on_child);
	install(SIGALRM, on_alarm);
	for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals; i++)
		install(stop_signals[i], forward);
}

/* ------------------------------------------------------ the program */

static void set_environment(const char *image, const char *appdir, const char *argv0)
{
	char cwd[PATH_MAX];
	setenv("APPIMAGE", image, 1);
	setenv("APPDIR", appdir, 1);
	setenv("ARGV0", argv0, 1);
	if (getcwd(cwd, sizeof cwd))
		setenv("OWD", cwd, 1);
}

/* Starts AppRun with the user's arguments; its own descendants stay ours
 * when it ends. Stop signals are held across the fork, and the child waits
 * for the word to run: a signal that came before, or while the child was
 * made, ends it unstarted; a later one is passed to it. */
static int start(const char *appdir, int argc, char **argv, int keep_fd)
{
	char apprun[PATH_MAX];
	snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	hold_stop_signals(SIG_BLOCK);
	int gate[2];
	if (pending_signal || pipe2(gate, O_CLOEXEC) != 0) {
		hold_stop_signals(SIG_UNBLOCK);
		fail("cannot start AppRun", strerror(errno));
		return -1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		hold_stop_signals(SIG_UNBLOCK);
		close(gate[0]);
		close(gate[1]);
		fail("cannot start AppRun", strerror(errno));
		return -1;
	}
	if (pid == 0) {
		if (keep_fd >= 0)
			close(keep_fd);
		close(gate[1]);
		signal(SIGCHLD, SIG_DFL);
		for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals; i++)
			signal(stop_signals[i], SIG_DFL);
		char go;
		ssize_t got;
		while ((got = read(gate[0], &go, 1)) < 0 && errno == EINTR)
			;
		if (got != 1)
			_exit(127);
		hold_stop_signals(SIG_UNBLOCK);
		char **args = calloc((size_t)argc + 1, sizeof *args);
		if (!args)
			_exit(127);
		args[0] = apprun;
		for (int i = 1; i < argc; i++)
			args[i] = argv[i];
		execv(apprun, args);
		fail("cannot run AppRun", strerror(errno));
		_exit(127);
	}
	child_pid = pid;
	close(gate[0]);
	sigset_t waiting;
	sigpending(&waiting);
	for (size_t i = 0; i < sizeof stop_signals / sizeof *stop_signals && !pending_signal; i++)
		if (sigismember(&waiting, stop_signals[i]))
			pending_signal = stop_signals[i];
	/* A child killed meanwhile must not take the runtime with it by
	 * SIGPIPE: held for the write, and a resulting one dropped. */
	sigset_t pipe_set;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	sigprocmask(SIG_BLOCK, &pipe_set, NULL);
	if (!pending_signal && write(gate[1], "", 1) == 1)
		program_started = 1;
	sigtimedwait(&pipe_set, NULL, &(struct timespec){0, 0});
	sigprocmask(SIG_UNBLOCK, &pipe_set, NULL);
	/* Without the word the child ends at once, and is reaped as usual. */
	close(gate[1]);
	hold_stop_signals(SIG_UNBLOCK);
	return 0;
}

/* Reaps whatever has ended. Returns 1 while children remain. */
static int reap(int *status, int *main_done)
{
	for (;;) {
		int st;
		pid_t pid = waitpid(-1, &st, WNOHANG);
		if (pid == 0)
			return 1;
		if (pid < 0)
			return errno == EINTR ? 1 : 0;
		if (pid == child_pid) {
			*status = st;
			*main_done = 1;
			/* Helpers get a moment to end before the image goes. */
			alarm(STRAGGLER_SECONDS);
		}
	}
}

/* Answers the mount's requests until the program and its helpers have
 * ended (or the helpers' time is up), or the mount goes away. A signal
 * that comes between the reap and the poll has already written to the
 * pipe, so the poll returns at once. */
static void serve(struct fuse_session *session, int *status)
{
	int main_done = 0;
	struct fuse_buf request = {.mem = NULL};
	struct pollfd watched[2] = {
		{.fd = fuse_session_fd(session), .events = POLLIN},
		{.fd = wake_pipe[0], .events = POLLIN},
	};
	while (reap(status, &main_done) && !stragglers_timed_out) {
		if (poll(watched, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail("cannot serve the image", strerror(errno));
			break;
		}
		if (watched[1].revents & POLLIN) {
			char drained[64];
			while (read(wake_pipe[0], drained, sizeof drained) > 0)
				;
		}
		if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL))
			break; /* unmounted */
		if (!(watched[0].revents & POLLIN))
			continue;
		int got = fuse_session_receive_buf(session, &request);
		if (got == -EINTR || got == -EAGAIN)
			continue;
		if (got <= 0)
			break; /* unmounted, or the device failed */
		fuse_session_process_buf(session, &request);
	}
	free(request.mem);
}

/* Waits without serving a mount: the extracted case. */
static void wait_all(int *status)
{
	int main_done = 0;
	time_t deadline = 0;
	while (reap(status, &main_done)) {
		if (main_done) {
			if (!deadline)
				deadline = time(NULL) + STRAGGLER_SECONDS;
			else if (time(NULL) >= deadline)
				break;
		}
		sleep(1); /* SIGCHLD cuts the sleep short. */
	}
}

/* The program's status becomes ours; a program ended by a signal ends the
 * runtime with the same signal once everything is cleaned up. */
static int finish(int status)
{
	if (!program_started && pending_signal)
		return die_by(pending_signal);
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return die_by(WTERMSIG(status));
	return 1;
}

/* ---------------------------------------------------------- extraction */

/* The host's certificate bundle: the distributions keep it in different
 * places, and SSL_CERT_FILE, the usual override, comes first. Where none is
 * found the link keeps Debian's path and TLS trusts nothing. */
static const char *host_trust_file(void)
{
	static const char *const layouts[] = {
		"/etc/ssl/certs/ca-certificates.crt",                /* Debian, Ubuntu, Arch, Gentoo */
		"/etc/pki/tls/certs/ca-bundle.crt",                  /* Fedora, RHEL and its rebuilds */
		"/etc/ssl/ca-bundle.pem",                            /* openSUSE, SLES */
		"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", /* RHEL's own source of the above */
		"/etc/ssl/cert.pem",                                 /* Alpine, Void */
	};
	const char *chosen = getenv("SSL_CERT_FILE");
	struct stat st;
	if (chosen && chosen[0] == '/' && stat(chosen, &st) == 0 && S_ISREG(st.st_mode))
		return chosen;
	for (size_t i = 0; i < sizeof layouts / sizeof *layouts; i++)
		if (stat(layouts[i], &st) == 0 && S_ISREG(st.st_mode))
			return layouts[i];
	return layouts[0];
}

static int write_file(sqfs *fs, sqfs_inode *inode, int dir_fd, const char *name, const char *path)
{
	/* O_NOFOLLOW|O_EXCL: never through a link, never over something. */
	int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, inode->base.mode & 07777);
	if (fd < 0) {
		fail(path, strerror(errno));
		return -1;
	}
	static char buffer[1 << 16];
	sqfs_off_t done = 0, total = (sqfs_off_t)inode->xtra.reg.file_size;
	while (done < total && !pending_signal) {
		sqfs_off_t size = total - done < (sqfs_off_t)sizeof buffer ? total - done : (sqfs_off_t)sizeof buffer;
		if (sqfs_read_range(fs, inode, done, &size, buffer) != SQFS_OK || size <= 0) {
			fail(path, "cannot read it from the image");
			close(fd);
			return -1;
		}
		for (sqfs_off_t written = 0; written < size;) {
			ssize_t n = write(fd, buffer + written, (size_t)(size - written));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				fail(path, strerror(errno));
				close(fd);
				return -1;
			}
			written += n;
		}
		done += size;
	}
	if (close(fd) != 0) {
		fail(path, strerror(errno));
		return -1;
	}
	return pending_signal ? -1 : 0;
}

/* Paths come from the image; none may leave the target directory. */
static int safe_path(const char *path)
{
	if (path[0] == '/' || path[0] == '\0')
		return 0;
	for (const char *p = path; *p;) {
		const char *end = strchrnul(p, '/');
		if (end == p || (end - p == 1 && p[0] == '.') || (end - p == 2 && p[0] == '.' && p[1] == '.'))
			return 0;
		p = *end ? end + 1 : end;
	}
	return 1;
}

/* Opens the directory that holds path's last component, below root_fd,
 * without following a symbolic link on the way: a link the image made
 * earlier must not carry later entries out of the target. */
static int open_parent(int root_fd, const char *path, const char **leaf)
{
	int fd = dup(root_fd);
	const char *p = path;
	for (const char *slash; fd >= 0 && (slash = strchr(p, '/'));) {
		char part[NAME_MAX + 1];
		size_t length = (size_t)(slash - p);
		if (length > NAME_MAX) {
			close(fd);
			errno = ENAMETOOLONG;
			return -1;
		}
		memcpy(part, p, length);
		part[length] = '\0';
		int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		close(fd);
		fd = next;
		p = slash + 1;
	}
	*leaf = p;
	return fd;
}

static int extract(const char *image, off_t offset, const char *dir)
{
	sqfs fs;
	if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) {
		fail(image, "no readable SquashFS image after the runtime");
		return -1;
	}
	sqfs_traverse trv;
	int result = 0;
	if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
		fail(image, "cannot read the image's root directory");
		sqfs_destroy(&fs);
		return -1;
	}
	int root_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0) {
		fail(dir, strerror(errno));
		result = -1;
	}
	sqfs_err err = SQFS_OK;
	while (result == 0 && !pending_signal && sqfs_traverse_next(&trv, &err)) {
		if (trv.dir_end)
			continue;
		if (!safe_path(trv.path)) {
			fail("the image holds a path outside itself", trv.path);
			result = -1;
			break;
		}
		sqfs_inode inode;
		if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
			fail(trv.path, "cannot read its inode from the image");
			result = -1;
			break;
		}
		const char *leaf;
		int parent = open_parent(root_fd, trv.path, &leaf);
		if (parent < 0) {
			fail(trv.path, errno == ELOOP || errno == ENOTDIR ? "the image leads it through a symbolic link"
			                                                  : strerror(errno));
			result = -1;
			break;
		}
		mode_t mode = inode.base.mode;
		if (S_ISDIR(mode)) {
			/* Owner-writable until the end so that its contents can be written. */
			if (mkdirat(parent, leaf, (mode & 07777) | S_IRWXU) != 0) {
				fail(trv.path, strerror(errno));
				result = -1;
			}
		} else if (S_ISREG(mode)) {
			result = write_file(&fs, &inode, parent, leaf, trv.path);
		} else if (S_ISLNK(mode)) {
			char link[PATH_MAX];
			size_t size = sizeof link;
			int ok = sqfs_readlink(&fs, &inode, link, &size) == SQFS_OK;
			const char *target = strcmp(trv.path, HOST_TRUST_LINK) == 0 ? host_trust_file() : link;
			if (!ok || symlinkat(target, parent, leaf) != 0) {
				fail(trv.path, "cannot make the symbolic link");
				result = -1;
			}
		}
		/* Devices, pipes and sockets have no place in an application. */
		close(parent);
	}
	if (err != SQFS_OK && result == 0 && !pending_signal) {
		fail(image, "the image is damaged");
		result = -1;
	}
	if (root_fd >= 0)
		close(root_fd);
	sqfs_traverse_close(&trv);
	sqfs_destroy(&fs);
	return pending_signal ? -1 : result;
}

static int removal_failures;

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw)
{
	(void)st;
	(void)ftw;
	/* Extracted directories are always owner-writable, so a depth-first
	 * pass can empty them. A failure stops nothing: the rest still goes. */
	if ((type == FTW_DP ? rmdir(path) : unlink(path)) != 0)
		removal_failures++;
	return 0;
}

static void remove_tree(const char *dir)
{
	removal_failures = 0;
	if (nftw(dir, remove_entry, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT) != 0 || removal_failures)
		fail("could not remove all of", dir);
}

static const char *temp_root(void)
{
	const char *tmp = getenv("TMPDIR");
	return tmp && *tmp ? tmp : "/tmp";
}

/* ------------------------------------------------------------- modes */

static int extract_to_cwd(const char *image, off_t offset)
{
	const char *final_dir = "squashfs-root";
	if (access(final_dir, F_OK) == 0) {
		fail("squashfs-root already exists here", "remove it or extract elsewhere");
		return 1;
	}
	char partial[] = "squashfs-root.partial.XXXXXX";
	if (!mkdtemp(partial)) {
		fail("cannot make a directory here", strerror(errno));
		return 1;
	}
	/* The finished tree appears under its name only when it is complete. */
	if (extract(image, offset, partial) != 0 || chmod(partial, 0755) != 0 || rename(partial, final_dir) != 0) {
		remove_tree(partial);
		return pending_signal ? die_by(pending_signal) : 1;
	}
	return 0;
}

static int extract_and_run(const char *image, off_t offset, int argc, char **argv)
{
	char dir[PATH_MAX];
	snprintf(dir, sizeof dir, "%s/.tavro-appimage-XXXXXX", temp_root());
	if (!mkdtemp(dir)) {
		fail("cannot make a temporary directory", strerror(errno));
		return pending_signal ? die_by(pending_signal) : 1;
	}
	int status = 1 << 8;
	if (extract(image, offset, dir) == 0) {
		set_environment(image, dir, argv[0]);
		if (start(dir, argc, argv, -1) == 0)
			wait_all(&status);
	}
	remove_tree(dir);
	return finish(status);
}

/* The FUSE side of HOST_TRUST_LINK. */
static sqfs_inode_num host_trust_inode;
static const char *host_trust;

static void readlink_op(fuse_req_t req, fuse_ino_t ino)
{
	sqfs_ll_i lli;
	if (host_trust && ino != SQFS_FUSE_INODE_NONE) {
		if (sqfs_ll_iget(req, &lli, ino) != SQFS_OK)
			return; /* answered with ENOENT */
		if (lli.inode.base.inode_number == host_trust_inode) {
			fuse_reply_readlink(req, host_trust);
			return;
		}
	}
	sqfs_ll_op_readlink(req, ino);
}

/* Returns -1 when FUSE cannot be used, so that the caller extracts instead. */
static int mount_and_run(const char *image, off_t offset, int argc, char **argv)
{
	char dir[PATH_MAX];
	snprintf(dir, sizeof dir, "%s/.mount_tavro-XXXXXX", temp_root());
	if (!mkdtemp(dir)) {
		/* Extracting would need the same directory; nothing else to try. */
		fail("cannot make a mount point", strerror(errno));
		return pending_signal ? die_by(pending_signal) : 1;
	}
	sqfs_ll *ll = sqfs_ll_open(image, (size_t)offset);
	if (!ll) {
		rmdir(dir);
		fail(image, "no readable SquashFS image after the runtime");
		return pending_signal ? die_by(pending_signal) : 1;
	}
	/* The trust store's link answers with the host's bundle. */
	sqfs_inode trust_inode;
	bool trust_found = false;
	/* The lookup starts from the inode it is given: the root. */
	if (sqfs_inode_get(&ll->fs, &trust_inode, sqfs_inode_root(&ll->fs)) == SQFS_OK &&
	    sqfs_lookup_path(&ll->fs, &trust_inode, HOST_TRUST_LINK, &trust_found) == SQFS_OK && trust_found &&
	    S_ISLNK(trust_inode.base.mode)) {
		host_trust_inode = trust_inode.base.inode_number;
		host_trust = host_trust_file();
	}
	struct fuse_lowlevel_ops ops;
	memset(&ops, 0, sizeof ops);
	ops.getattr = sqfs_ll_op_getattr;
	ops.opendir = sqfs_ll_op_opendir;
	ops.releasedir = sqfs_ll_op_releasedir;
	ops.readdir = sqfs_ll_op_readdir;
	ops.lookup = sqfs_ll_op_lookup;
	ops.open = sqfs_ll_op_open;
	ops.create = sqfs_ll_op_create;
	ops.release = sqfs_ll_op_release;
	ops.read = sqfs_ll_op_read;
	ops.readlink = readlink_op;
	ops.listxattr = sqfs_ll_op_listxattr;
	ops.getxattr = sqfs_ll_op_getxattr;
	ops.forget = sqfs_ll_op_forget;
	ops.statfs = stfs_ll_op_statfs;

	char options[128];
	snprintf(options, sizeof options, "ro,nodev,nosuid,fsname=" RUNTIME_NAME ",subtype=" RUNTIME_NAME);
	/* libfuse writes the reason a mount fails to standard error; the one
	 * line below is what the user needs, so its own remarks stay quiet. */
	int saved_stderr = dup(STDERR_FILENO);
	int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null_fd >= 0)
		dup2(null_fd, STDERR_FILENO);
	char *fuse_argv[] = {(char *)RUNTIME_NAME, (char *)"-o", options, NULL};
	struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
	sqfs_ll_chan channel;
	/* Held until the handlers stand again, so that a signal in between
	 * cannot end the runtime with the mount left behind. */
	hold_stop_signals(SIG_BLOCK);
	sqfs_err mounted = sqfs_ll_mount(&channel, dir, &args, &ops, sizeof ops, ll);
	if (saved_stderr >= 0) {
		dup2(saved_stderr, STDERR_FILENO);
		close(saved_stderr);
	}
	if (null_fd >= 0)
		close(null_fd);
	if (mounted != SQFS_OK) {
		install_handlers();
		hold_stop_signals(SIG_UNBLOCK);
		sqfs_ll_destroy(ll);
		free(ll);
		rmdir(dir);
		return pending_signal ? die_by(pending_signal) : -1;
	}

	install_handlers();
	hold_stop_signals(SIG_UNBLOCK);
	int status = 1 << 8;
	set_environment(image, dir, argv[0]);
	if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		fail("cannot serve the image", strerror(errno));
	else if (start(dir, argc, argv, fuse_session_fd(channel.session)) == 0)
		serve(channel.session, &status);
	alarm(0);
	sqfs_ll_unmount(&channel, dir);
	sqfs_ll_destroy(ll);
	free(ll);
	rmdir(dir);
	return finish(status);
}

static void usage(void)
{
	fputs("Options of the AppImage itself (all others go to the program):\n"
	      "  --appimage-extract          unpack the image into ./squashfs-root\n"
	      "  --appimage-extract-and-run  unpack into a temporary directory, run, remove it\n"
	      "  --appimage-offset           print where the image starts in this file\n"
	      "  --appimage-help             this text\n"
	      "APPIMAGE_EXTRACT_AND_RUN=1 has the effect of --appimage-extract-and-run.\n"
	      "\n"
	      "What the host must provide (an x86-64 Linux desktop):\n"
	      "  glibc " GLIBC_FLOOR " or newer, and the libstdc++ and libgcc_s of GCC " GCC_FLOOR " or newer\n"
	      "  the graphics stack (OpenGL/EGL, GBM, libdrm), the Wayland and X11 client libraries\n"
	      "  fontconfig with freetype and expat, zlib, ALSA's libasound, libudev\n"
	      "  FUSE 3 (fusermount3) to mount the image, or else an executable TMPDIR to unpack it\n"
	      "  the system's certificate bundle, which TLS trusts (SSL_CERT_FILE names another)\n"
	      "  bubblewrap and xdg-dbus-proxy for the web page's sandbox (without them the page\n"
	      "  runs unconfined, and the program says so in one line)\n",
	      stdout);
}

int main(int argc, char **argv)
{
	char image[PATH_MAX];
	ssize_t length = readlink("/proc/self/exe", image, sizeof image - 1);
	if (length <= 0) {
		fail("cannot find its own file", strerror(errno));
		return 1;
	}
	image[length] = '\0';
	off_t offset;
	if (image_offset(image, &offset) != 0)
		return 1;

	const char *option = argc > 1 ? argv[1] : "";
	int extract_run = 0;
	if (strncmp(option, "--appimage-", 11) == 0) {
		if (strcmp(option, "--appimage-offset") == 0) {
			printf("%lld\n", (long long)offset);
			return 0;
		}
		if (strcmp(option, "--appimage-help") == 0) {
			usage();
			return 0;
		}
		if (strcmp(option, "--appimage-extract") == 0) {
			install_handlers();
			return extract_to_cwd(image, offset);
		}
		if (strcmp(option, "--appimage-extract-and-run") != 0) {
			fail("unknown option", option);
			usage();
			return 1;
		}
		extract_run = 1;
		/* The option is the runtime's; the program gets the rest. */
		argv[1] = argv[0];
		argv++;
		argc--;
	}
	const char *env = getenv("APPIMAGE_EXTRACT_AND_RUN");
	if (env && strcmp(env, "1") == 0)
		extract_run = 1;
	/* From here on a stop signal is kept until there is a program for it. */
	install_handlers();
	if (extract_run)
		return extract_and_run(image, offset, argc, argv);

	int status = mount_and_run(image, offset, argc, argv);
	if (status >= 0)
		return status;
	fprintf(stderr, RUNTIME_NAME ": FUSE is not available here (%s); running from a temporary copy instead\n",
	        access("/dev/fuse", R_OK | W_OK) == 0 ? "mounting failed" : "no usable /dev/fuse");
	return extract_and_run(image, offset, argc, argv);
}
