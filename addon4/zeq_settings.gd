# The project settings the ZEQ plugin adds and the Zeq autoload reads: their
# names, defaults and editor hints in one place. A setting the project never
# changed is not written to project.godot, so the game falls back to the same
# defaults the editor shows.
@tool
extends RefCounted

const APP_ID := "zeq/app_id"
const ENVIRONMENT := "zeq/environment"
const ATTACH_ON_START := "zeq/attach_on_start"
const LAUNCH_DESKTOP_IF_NEEDED := "zeq/launch_desktop_if_needed"
# Keep unlocks, progress reports and clears made while the desktop is not
# attached in user://zeq/achievement_outbox.dat and send them once it is.
const OFFLINE_OUTBOX := "zeq/achievements/offline_outbox"

# A simulated poor network for the multiplayer classes, honoured in debug
# builds only; all 0 is off. The keys of set_network_simulation() after the
# prefix.
const NETWORK_SIMULATION := "zeq/network_simulation/"
const NETWORK_SIMULATION_KEYS := ["latency_ms", "jitter_ms", "loss_percent",
	"duplicate_percent", "reorder_percent", "bandwidth_kbps", "seed"]

const ENVIRONMENTS := ["prod", "dev", "preview"]

# name, default, type, hint, hint string. An app id of 0 means "not set here":
# the game then takes it from --zeq-app-id or VANTREL_APP_ID / ZEQ_APP_ID.
const SETTINGS := [
	[APP_ID, 0, TYPE_INT, PROPERTY_HINT_RANGE, "0,4294967295,1"],
	[ENVIRONMENT, "prod", TYPE_STRING, PROPERTY_HINT_ENUM, "prod,dev,preview"],
	[ATTACH_ON_START, true, TYPE_BOOL, PROPERTY_HINT_NONE, ""],
	[LAUNCH_DESKTOP_IF_NEEDED, true, TYPE_BOOL, PROPERTY_HINT_NONE, ""],
	[OFFLINE_OUTBOX, false, TYPE_BOOL, PROPERTY_HINT_NONE, ""],
	[NETWORK_SIMULATION + "latency_ms", 0.0, TYPE_FLOAT, PROPERTY_HINT_RANGE, "0,60000,1"],
	[NETWORK_SIMULATION + "jitter_ms", 0.0, TYPE_FLOAT, PROPERTY_HINT_RANGE, "0,60000,1"],
	[NETWORK_SIMULATION + "loss_percent", 0.0, TYPE_FLOAT, PROPERTY_HINT_RANGE, "0,100,0.1"],
	[NETWORK_SIMULATION + "duplicate_percent", 0.0, TYPE_FLOAT, PROPERTY_HINT_RANGE, "0,100,0.1"],
	[NETWORK_SIMULATION + "reorder_percent", 0.0, TYPE_FLOAT, PROPERTY_HINT_RANGE, "0,100,0.1"],
	[NETWORK_SIMULATION + "bandwidth_kbps", 0.0, TYPE_FLOAT, PROPERTY_HINT_RANGE, "0,1000000,1"],
	[NETWORK_SIMULATION + "seed", 0, TYPE_INT, PROPERTY_HINT_RANGE, "0,2147483647,1"],
]


static func default_value(name: String) -> Variant:
	for setting in SETTINGS:
		if setting[0] == name:
			return setting[1]
	return null


# The project's value, or the default when the setting is missing or has
# another type (a hand-edited project.godot).
static func value(name: String) -> Variant:
	var fallback = default_value(name)
	if not ProjectSettings.has_setting(name):
		return fallback
	var current = ProjectSettings.get_setting(name)
	if typeof(current) != typeof(fallback):
		return fallback
	return current


# The zeq/network_simulation/* settings as set_network_simulation() takes
# them: empty (off) in a release build or when every one is 0.
static func network_simulation() -> Dictionary:
	var settings := {}
	if not OS.is_debug_build():
		return settings
	var active := false
	for key in NETWORK_SIMULATION_KEYS:
		var current = value(NETWORK_SIMULATION + key)
		settings[key] = current
		if key != "seed" and current > 0:
			active = true
	return settings if active else {}


# Adds the settings the project lacks (keeping every value it has) and
# describes all of them to the editor, which forgets property hints between
# sessions.
static func register() -> void:
	for setting in SETTINGS:
		var name: String = setting[0]
		if not ProjectSettings.has_setting(name):
			ProjectSettings.set_setting(name, setting[1])
		ProjectSettings.set_initial_value(name, setting[1])
		ProjectSettings.add_property_info({
			"name": name,
			"type": setting[2],
			"hint": setting[3],
			"hint_string": setting[4],
		})
