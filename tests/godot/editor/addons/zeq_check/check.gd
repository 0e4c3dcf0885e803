# Engine test run inside the headless editor: enables the ZEQ plugin through
# the editor (as the Plugins tab does), checks the settings it adds and the
# autoload it registers, disables it, enables it again, and closes the editor.
# Prints "PASS editor-plugin/CASE" or "FAIL editor-plugin/CASE: reasons" and
# "group editor-plugin: N passed, M failed".
tool
extends EditorPlugin

const GROUP = "editor-plugin"
const AUTOLOAD_SETTING = "autoload/Zeq"
const AUTOLOAD_VALUE = "*res://addons/zeq/zeq_autoload.gd"
const AUTOLOAD_LINE = 'Zeq="*res://addons/zeq/zeq_autoload.gd"'
# name, default, type, hint, hint string
const EXPECTED = [
	["zeq/app_id", 0, TYPE_INT, PROPERTY_HINT_RANGE, "0,4294967295,1"],
	["zeq/environment", "prod", TYPE_STRING, PROPERTY_HINT_ENUM, "prod,dev,preview"],
	["zeq/attach_on_start", true, TYPE_BOOL, PROPERTY_HINT_NONE, ""],
	["zeq/launch_desktop_if_needed", true, TYPE_BOOL, PROPERTY_HINT_NONE, ""],
	["zeq/achievements/offline_outbox", false, TYPE_BOOL, PROPERTY_HINT_NONE, ""],
	["zeq/network_simulation/latency_ms", 0.0, TYPE_REAL, PROPERTY_HINT_RANGE, "0,60000,1"],
	["zeq/network_simulation/jitter_ms", 0.0, TYPE_REAL, PROPERTY_HINT_RANGE, "0,60000,1"],
	["zeq/network_simulation/loss_percent", 0.0, TYPE_REAL, PROPERTY_HINT_RANGE, "0,100,0.1"],
	["zeq/network_simulation/duplicate_percent", 0.0, TYPE_REAL, PROPERTY_HINT_RANGE, "0,100,0.1"],
	["zeq/network_simulation/reorder_percent", 0.0, TYPE_REAL, PROPERTY_HINT_RANGE, "0,100,0.1"],
	["zeq/network_simulation/bandwidth_kbps", 0.0, TYPE_REAL, PROPERTY_HINT_RANGE, "0,1000000,1"],
	["zeq/network_simulation/seed", 0, TYPE_INT, PROPERTY_HINT_RANGE, "0,2147483647,1"],
]

var _failures = []
var _started = false


func _ready():
	if not _started:
		_started = true
		call_deferred("_run")


func _run():
	# Let the editor finish starting (first scan, docks) before touching plugins.
	for _i in range(10):
		yield(get_tree(), "idle_frame")
	var cases = ["fresh_project", "enable_adds_settings_and_autoload", "disable_removes_autoload_keeps_settings",
		"enable_again_keeps_values"]
	var passed = 0
	var failed = 0
	for name in cases:
		_failures = []
		call(name)
		yield(get_tree(), "idle_frame")
		if _failures.empty():
			passed += 1
			print("PASS %s/%s" % [GROUP, name])
		else:
			failed += 1
			print("FAIL %s/%s: %s" % [GROUP, name, PoolStringArray(_failures).join("; ")])
	print("group %s: %d passed, %d failed" % [GROUP, passed, failed])
	get_tree().quit(0 if failed == 0 else 1)


func _check(condition, what):
	if not condition:
		_failures.append(str(what))


func _check_same(actual, expected, what):
	if typeof(actual) != typeof(expected) or actual != expected:
		_failures.append("%s: expected %s<%d>, got %s<%d>" % [what, str(expected), typeof(expected),
			str(actual), typeof(actual)])


func _project_file_text():
	var file = File.new()
	if file.open("res://project.godot", File.READ) != OK:
		_failures.append("cannot read project.godot")
		return ""
	var text = file.get_as_text()
	file.close()
	return text


func _property_info(name):
	for info in ProjectSettings.get_property_list():
		if info.name == name:
			return info
	return null


# --- cases -------------------------------------------------------------------

func fresh_project():
	var editor = get_editor_interface()
	_check(not editor.is_plugin_enabled("zeq"), "zeq is enabled before the test enabled it")
	_check(not ProjectSettings.has_setting(AUTOLOAD_SETTING), "the autoload exists before enabling")
	for expected in EXPECTED:
		_check(not ProjectSettings.has_setting(expected[0]), expected[0] + " exists before enabling")


func enable_adds_settings_and_autoload():
	var editor = get_editor_interface()
	editor.set_plugin_enabled("zeq", true)
	_check(editor.is_plugin_enabled("zeq"), "the editor did not enable zeq")
	for expected in EXPECTED:
		var name = expected[0]
		_check(ProjectSettings.has_setting(name), name + " missing")
		_check_same(ProjectSettings.get_setting(name), expected[1], name)
		_check_same(ProjectSettings.property_get_revert(name), expected[1], name + " default")
		var info = _property_info(name)
		if info == null:
			_failures.append(name + " is not listed among the project's properties")
			continue
		_check_same(info.type, expected[2], name + " type")
		_check_same(info.hint, expected[3], name + " hint")
		_check_same(info.hint_string, expected[4], name + " hint string")
	_check_same(ProjectSettings.get_setting(AUTOLOAD_SETTING), AUTOLOAD_VALUE, AUTOLOAD_SETTING)
	_check(_project_file_text().find(AUTOLOAD_LINE) >= 0, "project.godot does not list the autoload")


func disable_removes_autoload_keeps_settings():
	var editor = get_editor_interface()
	ProjectSettings.set_setting("zeq/app_id", 4242)
	ProjectSettings.set_setting("zeq/environment", "dev")
	ProjectSettings.set_setting("zeq/attach_on_start", false)
	editor.set_plugin_enabled("zeq", false)
	_check(not editor.is_plugin_enabled("zeq"), "the editor did not disable zeq")
	_check(not ProjectSettings.has_setting(AUTOLOAD_SETTING), "the autoload is still registered")
	_check(_project_file_text().find(AUTOLOAD_LINE) < 0, "project.godot still lists the autoload")
	_check_same(ProjectSettings.get_setting("zeq/app_id"), 4242, "zeq/app_id after disabling")
	_check_same(ProjectSettings.get_setting("zeq/environment"), "dev", "zeq/environment after disabling")
	_check_same(ProjectSettings.get_setting("zeq/attach_on_start"), false, "zeq/attach_on_start after disabling")


func enable_again_keeps_values():
	var editor = get_editor_interface()
	editor.set_plugin_enabled("zeq", true)
	_check(editor.is_plugin_enabled("zeq"), "the editor did not enable zeq again")
	_check_same(ProjectSettings.get_setting("zeq/app_id"), 4242, "zeq/app_id after enabling again")
	_check_same(ProjectSettings.get_setting("zeq/environment"), "dev", "zeq/environment after enabling again")
	_check_same(ProjectSettings.get_setting("zeq/attach_on_start"), false, "zeq/attach_on_start after enabling again")
	_check_same(ProjectSettings.get_setting("zeq/launch_desktop_if_needed"), true,
		"zeq/launch_desktop_if_needed after enabling again")
	_check_same(ProjectSettings.get_setting(AUTOLOAD_SETTING), AUTOLOAD_VALUE, AUTOLOAD_SETTING + " after enabling again")
	var text = _project_file_text()
	_check(text.find(AUTOLOAD_LINE) >= 0, "project.godot does not list the autoload again")
	_check(text.find("app_id=4242") >= 0, "project.godot does not keep zeq/app_id=4242")
