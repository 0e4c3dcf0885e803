# Checks the demo's screenshots and puts them side by side in one picture.
# Run by scripts/demo.sh in the headless engine:
#   godot3-server --no-window -s demo-pictures.gd --pictures DIR
#     --player NAME,RRGGBB,X,Y [--player ...] [--left NAME] --compose OUT.png
# Every player's DIR/NAME.png must show every avatar in its colour where that
# player's bot stopped (X,Y in window pixels) - except the avatar of the
# player that left, which no other player may draw any more. A picture
# missing, blank or wrong fails. Prints one line per picture and exits 1 on
# any failure.
extends SceneTree

const TOLERANCE = 0.08  # per channel
const SAMPLES = [Vector2(0, 0), Vector2(-5, 0), Vector2(5, 0), Vector2(0, -5), Vector2(0, 5)]
const GAP = 8

var _dir = ""
var _players = []  # [name, colour, position] in the order given
var _left = ""
var _compose = ""


func _initialize():
	var args = OS.get_cmdline_args()
	for i in range(args.size() - 1):
		match args[i]:
			"--pictures":
				_dir = args[i + 1]
			"--left":
				_left = args[i + 1]
			"--compose":
				_compose = args[i + 1]
			"--player":
				var parts = args[i + 1].split(",")
				if parts.size() == 4:
					_players.append([parts[0], Color(parts[1]), Vector2(int(parts[2]), int(parts[3]))])
	var problems = []
	if _dir == "" or _players.empty():
		problems.append("nothing to check (--pictures DIR --player NAME,RRGGBB,X,Y)")
	var images = []
	for player in _players:
		var image = Image.new()
		var path = "%s/%s.png" % [_dir, player[0]]
		if image.load(path) != OK:
			problems.append("%s: no picture at %s" % [player[0], path])
			continue
		images.append(image)
		var seen = _check(player[0], image)
		print("  %-6s %s" % [player[0], PoolStringArray(seen[0]).join(", ")])
		problems += seen[1]
	if problems.empty() and _compose != "":
		var result = _composite(images).save_png(_compose)
		if result != OK:
			problems.append("could not save %s: error %d" % [_compose, result])
		else:
			print("  composite %s" % _compose)
	for problem in problems:
		print("pictures: " + problem)
	print("pictures: " + ("ok" if problems.empty() else "FAILED"))
	quit(0 if problems.empty() else 1)


# [what the picture shows, what is wrong with it]
func _check(viewer, image):
	var seen = []
	var problems = []
	image.lock()
	for player in _players:
		var name = player[0]
		if name == _left and viewer != _left:
			var count = _count_colour(image, player[1])
			if count == 0:
				seen.append("%s gone" % name)
			else:
				seen.append("%s STILL DRAWN" % name)
				problems.append("%s's picture still shows %s, who left (%d pixels of #%s)" % [
						viewer, name, count, player[1].to_html(false)])
			continue
		var wrong = []
		for offset in SAMPLES:
			var at = player[2] + offset
			if at.x < 0 or at.y < 0 or at.x >= image.get_width() or at.y >= image.get_height():
				wrong.append("%d,%d outside the picture" % [at.x, at.y])
				continue
			var pixel = image.get_pixelv(at)
			if not _close(pixel, player[1]):
				wrong.append("#%s at %d,%d" % [pixel.to_html(false), at.x, at.y])
		if wrong.empty():
			seen.append("%s at %d,%d" % [name, player[2].x, player[2].y])
		else:
			seen.append("%s MISSING" % name)
			problems.append("%s's picture does not show %s (#%s) at %d,%d: %s" % [viewer, name,
					player[1].to_html(false), player[2].x, player[2].y, PoolStringArray(wrong).join(", ")])
	image.unlock()
	return [seen, problems]


func _close(a, b):
	return abs(a.r - b.r) <= TOLERANCE and abs(a.g - b.g) <= TOLERANCE and abs(a.b - b.b) <= TOLERANCE


func _count_colour(image, colour):
	var count = 0
	for y in range(image.get_height()):
		for x in range(image.get_width()):
			if _close(image.get_pixel(x, y), colour):
				count += 1
	return count


# The pictures in a row, in the order given, on the game's background.
func _composite(images):
	var width = GAP
	var height = 0
	for image in images:
		width += image.get_width() + GAP
		height = max(height, image.get_height())
	var out = Image.new()
	out.create(width, height + 2 * GAP, false, Image.FORMAT_RGB8)
	out.fill(Color(0.03, 0.03, 0.04))
	var x = GAP
	for image in images:
		image.convert(Image.FORMAT_RGB8)
		out.blit_rect(image, Rect2(Vector2.ZERO, image.get_size()), Vector2(x, GAP))
		x += image.get_width() + GAP
	return out
