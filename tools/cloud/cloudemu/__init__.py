"""Local cloud emulator: HTTPS API, MQTT broker side and data points."""
