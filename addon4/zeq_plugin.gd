# The ZEQ editor plugin (Godot 4). While it is enabled the project shows the
# zeq/* settings (app id, environment, attach on start, launch the desktop
# if needed); enabling it registers the Zeq autoload, disabling it removes
# the autoload again. The settings stay: they are the project's, and cost
# nothing without the autoload.
@tool
extends EditorPlugin

const Settings = preload("res://addons/zeq/zeq_settings.gd")
const AUTOLOAD_NAME := "Zeq"
const AUTOLOAD_PATH := "res://addons/zeq/zeq_autoload.gd"


# Runs in every editor session (property hints are not kept in project.godot).
func _enter_tree() -> void:
	Settings.register()


# Runs when the plugin is switched on in Project Settings > Plugins, not at
# every editor start: the autoload it adds is kept in project.godot, so games
# run without the editor keep it.
func _enable_plugin() -> void:
	Settings.register()
	add_autoload_singleton(AUTOLOAD_NAME, AUTOLOAD_PATH)
	ProjectSettings.save()


func _disable_plugin() -> void:
	remove_autoload_singleton(AUTOLOAD_NAME)
	ProjectSettings.save()
