welcome-home = Ласкаво просимо додому!
