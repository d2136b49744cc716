/* A keyboard and a mouse for weston's headless backend, which has neither: a weston module
 * (`weston --modules=PATH`) that adds a seat and takes key presses, pointer moves and button
 * presses from a Unix socket, so that a test types into a Wayland client the way a person's
 * keyboard would, through the compositor's own input path (focus, keymap, grabs).
 *
 * The socket's path comes from QUILLMAR_TEST_INPUT_SOCKET. One command per line, each answered
 * with "ok" or "error: …" once the compositor has handled it:
 *   key CODE 1|0        press or release a key (Linux evdev code, e.g. 68 is F10)
 *   motion X Y          move the pointer to X, Y in the compositor's global coordinates
 *   button CODE 1|0     press or release a button (272 is the left one)
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <libweston/libweston.h>

/* libweston 10 exports these but declares them only in a header it does not install. */
void weston_seat_init(struct weston_seat *seat, struct weston_compositor *ec, const char *seat_name);
void weston_seat_release(struct weston_seat *seat);
int weston_seat_init_pointer(struct weston_seat *seat);
int weston_seat_init_keyboard(struct weston_seat *seat, struct xkb_keymap *keymap);
void notify_motion_absolute(struct weston_seat *seat, const struct timespec *time, double x, double y);
void notify_button(struct weston_seat *seat, const struct timespec *time, int32_t button,
                   enum wl_pointer_button_state state);
void notify_key(struct weston_seat *seat, const struct timespec *time, uint32_t key,
                enum wl_keyboard_key_state state, enum weston_key_state_update update_state);
void notify_pointer_frame(struct weston_seat *seat);

struct test_input {
	struct weston_compositor *compositor;
	struct weston_seat seat;
	int listen_fd;
	struct wl_event_source *listen_source;
	struct wl_listener destroy_listener;
};

struct connection {
	struct test_input *input;
	int fd;
	struct wl_event_source *source;
	char buffer[512];
	size_t used;
};

static const char *run_command(struct test_input *input, const char *line)
{
	struct timespec now;
	int a, b;
	double x, y;

	weston_compositor_get_time(&now);
	if (sscanf(line, "key %d %d", &a, &b) == 2 && a > 0 && (b == 0 || b == 1)) {
		notify_key(&input->seat, &now, (uint32_t)a,
		           b ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED,
		           STATE_UPDATE_AUTOMATIC);
		return "ok\n";
	}
	if (sscanf(line, "motion %lf %lf", &x, &y) == 2) {
		notify_motion_absolute(&input->seat, &now, x, y);
		notify_pointer_frame(&input->seat);
		return "ok\n";
	}
	if (sscanf(line, "button %d %d", &a, &b) == 2 && a > 0 && (b == 0 || b == 1)) {
		notify_button(&input->seat, &now, a,
		              b ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
		notify_pointer_frame(&input->seat);
		return "ok\n";
	}
	return "error: unknown command\n";
}

static void close_connection(struct connection *c)
{
	wl_event_source_remove(c->source);
	close(c->fd);
	free(c);
}

static int connection_readable(int fd, uint32_t mask, void *data)
{
	(void)mask;
	struct connection *c = data;
	ssize_t n;
	char *end;

	n = read(fd, c->buffer + c->used, sizeof c->buffer - 1 - c->used);
	if (n <= 0) {
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return 0;
		close_connection(c);
		return 0;
	}
	c->used += (size_t)n;
	c->buffer[c->used] = '\0';
	while ((end = strchr(c->buffer, '\n')) != NULL) {
		const char *answer;
		*end = '\0';
		answer = run_command(c->input, c->buffer);
		if (write(c->fd, answer, strlen(answer)) < 0) {
			close_connection(c);
			return 0;
		}
		c->used -= (size_t)(end + 1 - c->buffer);
		memmove(c->buffer, end + 1, c->used + 1);
	}
	if (c->used == sizeof c->buffer - 1) /* a line longer than any command */
		close_connection(c);
	return 0;
}

static int listen_readable(int fd, uint32_t mask, void *data)
{
	(void)mask;
	struct test_input *input = data;
	struct connection *c;
	int client = accept4(fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);

	if (client < 0)
		return 0;
	c = zalloc(sizeof *c);
	if (!c) {
		close(client);
		return 0;
	}
	c->input = input;
	c->fd = client;
	c->source = wl_event_loop_add_fd(wl_display_get_event_loop(input->compositor->wl_display), client,
	                                 WL_EVENT_READABLE, connection_readable, c);
	return 0;
}

static void compositor_destroyed(struct wl_listener *listener, void *data)
{
	(void)data;
	struct test_input *input = wl_container_of(listener, input, destroy_listener);

	wl_event_source_remove(input->listen_source);
	close(input->listen_fd);
	weston_seat_release(&input->seat);
	free(input);
}

WL_EXPORT int wet_module_init(struct weston_compositor *compositor, int *argc, char *argv[])
{
	(void)argc;
	(void)argv;
	const char *path = getenv("QUILLMAR_TEST_INPUT_SOCKET");
	struct sockaddr_un address = { .sun_family = AF_UNIX };
	struct test_input *input;

	if (!path || strlen(path) >= sizeof address.sun_path) {
		weston_log("test input: QUILLMAR_TEST_INPUT_SOCKET is unset or too long\n");
		return -1;
	}
	strcpy(address.sun_path, path);

	input = zalloc(sizeof *input);
	if (!input)
		return -1;
	input->compositor = compositor;
	input->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (input->listen_fd < 0 || bind(input->listen_fd, (struct sockaddr *)&address, sizeof address) < 0 ||
	    listen(input->listen_fd, 4) < 0) {
		weston_log("test input: cannot listen on %s: %s\n", path, strerror(errno));
		if (input->listen_fd >= 0)
			close(input->listen_fd);
		free(input);
		return -1;
	}

	weston_seat_init(&input->seat, compositor, "test-seat");
	weston_seat_init_pointer(&input->seat);
	if (weston_seat_init_keyboard(&input->seat, NULL) < 0) {
		weston_log("test input: no keymap\n");
		weston_seat_release(&input->seat);
		close(input->listen_fd);
		free(input);
		return -1;
	}
	input->listen_source = wl_event_loop_add_fd(wl_display_get_event_loop(compositor->wl_display),
	                                            input->listen_fd, WL_EVENT_READABLE, listen_readable, input);
	input->destroy_listener.notify = compositor_destroyed;
	wl_signal_add(&compositor->destroy_signal, &input->destroy_listener);
	weston_log("test input: keyboard and pointer on %s\n", path);
	return 0;
}
