# What the demo game draws: the arena with every player's avatar where the
# room last saw it, a HUD with the connection figures, a log of what
# happened (joins, leaves, chat lines, the blob, the desktop's answers) and a
# toast when the desktop confirms an achievement.
#
# It only reads: the room (room.gd) owns the avatars and the figures, main.gd
# and the room add lines to the log and ask for toasts.
extends Control

# Where the avatars move, in window pixels (the window is 640x400).
const ARENA = Rect2(10, 30, 620, 220)
const LOG_TOP = 262
const LOG_LINES = 8
const TOAST_MS = 4000
const AVATAR_RADIUS = 12
const FONT_SIZE = 13

const BACKGROUND = Color(0.07, 0.08, 0.10)
const FLOOR = Color(0.14, 0.15, 0.19)
const FLOOR_LINES = Color(0.19, 0.20, 0.25)
const TEXT = Color(0.86, 0.86, 0.86)
const DIM_TEXT = Color(0.55, 0.56, 0.60)
const TOAST_BACK = Color(0.20, 0.17, 0.05)
const TOAST_EDGE = Color(0.95, 0.78, 0.20)

var room = null  # room.gd, set by main.gd
var banner = ""  # a line across the arena, e.g. once we left it

var _log = []
var _toast = ""
var _toast_until = 0
var _font: Font = null


func _ready():
	_font = get_theme_default_font()


func log_line(text):
	_log.append(text)
	if _log.size() > 64:
		_log.pop_front()


func toast(text):
	_toast = text
	_toast_until = Time.get_ticks_msec() + TOAST_MS
	log_line(text)


func _process(_delta):
	queue_redraw()


func _text(at, text, colour):
	draw_string(_font, at, text, HORIZONTAL_ALIGNMENT_LEFT, -1, FONT_SIZE, colour)


func _width(text):
	return _font.get_string_size(text, HORIZONTAL_ALIGNMENT_LEFT, -1, FONT_SIZE).x


func _draw():
	draw_rect(Rect2(Vector2.ZERO, size), BACKGROUND)
	_draw_hud()
	_draw_arena()
	_draw_log()
	if _toast != "" and Time.get_ticks_msec() < _toast_until:
		_draw_toast()


func _draw_hud():
	var text = "ZEQ arena"
	if room != null:
		text = room.hud_text()
	_text(Vector2(ARENA.position.x, 20), text, TEXT)


func _draw_arena():
	draw_rect(ARENA, FLOOR)
	for i in range(1, 6):
		var x = ARENA.position.x + ARENA.size.x * i / 6.0
		draw_line(Vector2(x, ARENA.position.y), Vector2(x, ARENA.end.y), FLOOR_LINES)
	for i in range(1, 3):
		var y = ARENA.position.y + ARENA.size.y * i / 3.0
		draw_line(Vector2(ARENA.position.x, y), Vector2(ARENA.end.x, y), FLOOR_LINES)
	if room == null:
		return
	for avatar in room.avatars():
		var at = ARENA.position + avatar.position
		draw_circle(at, AVATAR_RADIUS, avatar.colour)
		if avatar.you:
			# Our own avatar: a marker above it rather than a ring, so that
			# its colour stays the same everywhere.
			draw_line(at + Vector2(-6, -AVATAR_RADIUS - 6), at + Vector2(6, -AVATAR_RADIUS - 6), TEXT, 2)
		var label = avatar.name
		_text(at + Vector2(-_width(label) / 2, AVATAR_RADIUS + 14), label, TEXT)
	if banner != "":
		_text(Vector2(ARENA.position.x + (ARENA.size.x - _width(banner)) / 2, ARENA.end.y - 8), banner, TEXT)


func _draw_log():
	var y = LOG_TOP + 12
	var first = max(0, _log.size() - LOG_LINES)
	for i in range(first, _log.size()):
		_text(Vector2(ARENA.position.x, y), _log[i], TEXT if i == _log.size() - 1 else DIM_TEXT)
		y += 16


func _draw_toast():
	var width = _width(_toast) + 24
	var box = Rect2(ARENA.end.x - width, LOG_TOP, width, 30)
	draw_rect(box, TOAST_BACK)
	draw_rect(box, TOAST_EDGE, false, 2)
	_text(box.position + Vector2(12, 20), _toast, TOAST_EDGE)
