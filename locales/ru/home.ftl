welcome-home = Добро пожаловать домой!
