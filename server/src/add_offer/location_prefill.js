
                    window.initialLatitude = '{{latitude}}';
                    window.initialLongitude = '{{longitude}}';
                    window.initialCoordinatesExist = true;
                
