welcome-home = Welcome Home!
